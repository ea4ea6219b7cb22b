from webhooks.server import main

main()
