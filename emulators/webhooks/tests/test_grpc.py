"""The gRPC webhook: what is recorded of a call, and the scripted answers."""
import grpc
import pytest
from conftest import pb, webhook_request


def test_every_request_field_and_the_metadata_are_recorded(trigger):
    params = {"a": "1", "b": "x y", "ünï": "<&>"}
    request = webhook_request("call <home> & co", 0.87, params)
    response, code, _, record = trigger(request, [("authorization", "Bearer tok-1")])
    assert code == grpc.StatusCode.OK
    # Without a script entry the transcript comes back as plain text.
    assert (response.content, response.content_type) == ("call <home> & co", "text/plain")
    assert record["request"] == {
        "conversation_id": "chan-1@oxazorv", "request_id": "chan-1@oxazorv",
        "parameters": params, "transcribed_text": "call <home> & co",
        "confidence_score": 0.87, "confidence_score_f32_hex": "3f5eb852"}
    assert record["metadata"]["authorization"] == "Bearer tok-1"
    assert ["authorization", "Bearer tok-1"] in record["metadata_pairs"]
    assert record["problems"] == []
    assert (record["outcome"], record["ended_by"], record["status"]) == \
        ("answered", "response", {"code": "OK", "message": ""})
    assert record["response"] == {"content": "call <home> & co", "content_type": "text/plain"}
    assert record["deadline_ms"] is None and record["script_entry"] is None
    # The raw file holds the request as it came on the wire.
    with open(record["_path"].replace(".json", ".raw"), "rb") as f:
        assert pb.WebhookRequest.FromString(f.read()) == request


@pytest.mark.parametrize("entry,code,content,content_type", [
    ("markup", grpc.StatusCode.OK, "<b>yes</b> & co", "application/json"),
    ("empty", grpc.StatusCode.OK, "", "text/plain"),
    ("unavailable", grpc.StatusCode.UNAVAILABLE, None, None),
])
@pytest.mark.parametrize("by", ["metadata", "parameter"])
def test_scripted_answers_by_name(trigger, entry, code, content, content_type, by):
    if by == "metadata":
        request, metadata = webhook_request(), [("x-emulator", entry)]
    else:
        request, metadata = webhook_request(params={"x-emulator": entry}), []
    response, got, details, record = trigger(request, metadata)
    assert got == code and record["script_entry"] == f"named:{entry}"
    assert record["status"]["code"] == code.name
    if code == grpc.StatusCode.OK:
        assert (response.content, response.content_type) == (content, content_type)
        assert record["response"] == {"content": content, "content_type": content_type}
    else:
        assert details == "backend down" and record["response"] is None


def test_an_unknown_entry_name_fails_the_call(trigger):
    _, code, details, record = trigger(webhook_request(), [("x-emulator", "nope")])
    assert code == grpc.StatusCode.INTERNAL and "no named entry 'nope'" in details
    assert record["status"]["code"] == "INTERNAL"


@pytest.mark.parametrize("entry,outcome", [("slow", "cancelled"), ("stall", "stalled")])
def test_a_call_past_its_deadline_is_recorded_when_the_client_gives_up(trigger, entry, outcome):
    _, code, _, record = trigger(webhook_request(), [("x-emulator", entry)], timeout=0.5)
    assert code == grpc.StatusCode.DEADLINE_EXCEEDED
    assert (record["outcome"], record["ended_by"], record["status"]) == (outcome, "client", None)
    assert 0 < record["deadline_ms"] <= 600  # the wire format rounds it up


@pytest.mark.parametrize("request_args,metadata,problem", [
    ({"ids": ""}, [], "conversation_id is empty"),
    ({}, [("authorization", "Basic abc")], "is not 'Bearer <token>'"),
    ({}, [("authorization", "Bearer a"), ("authorization", "Bearer b")], "2 authorization entries"),
])
def test_deviations_from_the_recognizers_call_are_noted(trigger, request_args, metadata, problem):
    _, code, _, record = trigger(webhook_request(**request_args), metadata)
    assert code == grpc.StatusCode.OK
    assert any(problem in p for p in record["problems"]), record["problems"]


def test_differing_ids_are_noted(trigger):
    request = webhook_request()
    request.request_id = "other"
    _, _, _, record = trigger(request)
    assert any("differs from conversation_id" in p for p in record["problems"])


def test_bytes_that_do_not_parse_are_recorded_as_they_came(grpc_channel, grpc_emulator):
    call = grpc_channel.unary_unary("/oxa_sr_webhook.WebhookService/TriggerWebhook")
    with pytest.raises(grpc.RpcError) as err:
        call(b"\x0a\xff\xff", metadata=[("x-test", "unparsable")])
    assert err.value.code() == grpc.StatusCode.INTERNAL
    record = grpc_emulator.wait_record(lambda r: r["metadata"].get("x-test") == "unparsable")
    assert record["request"] is None and "does not parse" in record["problems"][0]
    with open(record["_path"].replace(".json", ".raw"), "rb") as f:
        assert f.read() == b"\x0a\xff\xff"
