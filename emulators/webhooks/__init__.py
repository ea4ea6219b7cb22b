"""Local stand-ins for the recognizers' webhooks: a gRPC server of oxa_sr_webhook and
an HTTP POST server, both scripted and recording every call."""
