from azure_speech.server import main

main()
