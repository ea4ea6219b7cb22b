# Every field of both calls as the webhook received them; no token, no deadline.
$PY - <<'PY'
import struct
from e2echeck import *
calls = webhook_records()
expect_equal(len(calls), 2, "webhook calls")
for call, params in zip(calls, [{}, {"caller": "555-0100", "menu": "main menu"}]):
    expect_equal(call["problems"], [], "problems")
    expect_equal(call["method"], "/oxa_sr_webhook.WebhookService/TriggerWebhook", "method")
    expect_equal(call["request"], {
        "conversation_id": "feed0001", "request_id": "feed0001", "parameters": params,
        "transcribed_text": "call home", "confidence_score": 0.912,
        "confidence_score_f32_hex": struct.pack(">f", 0.912).hex()}, "request")
    expect("authorization" not in call["metadata"], "an authorization without a token")
    expect_equal(call["deadline_ms"], None, "deadline")
    expect_equal((call["tls"], call["outcome"]), (False, "answered"), "plain text, answered")
PY
