# Files every oxavesk end-to-end case needs in the root's data folder ($DATA): the subscription
# key file, whose token and speech addresses are the emulator's ($PORT).
cat >"$DATA/azure-key.json" <<JSON
{"auth-endpoint": "http://127.0.0.1:$PORT/sts/v1.0/issueToken", "auth-key": "e2e-key",
 "service-endpoint": "http://127.0.0.1:$PORT/speech/recognition/interactive/cognitiveservices/v1"}
JSON
