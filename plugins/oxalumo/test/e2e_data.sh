# Files every oxalumo end-to-end case needs: the subscription key file in the root's data folder
# ($DATA), whose token and synthesis addresses are the emulator's ($PORT, TLS), and the voices
# document in its conf folder ($CONF).
cat >"$DATA/key.json" <<JSON
{"auth-endpoint": "https://127.0.0.1:$PORT/sts/v1.0/issueToken", "auth-key": "e2e-key",
 "service-endpoint": "https://127.0.0.1:$PORT/cognitiveservices/v1"}
JSON
cp "$TOP/conf/oxaazurevoices.xml" "$CONF/oxaazurevoices.xml"
