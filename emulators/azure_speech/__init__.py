"""Local stand-in for the Azure Speech services: token endpoint, speech-to-text
WebSocket service, text-to-speech REST service, and an HTTP CONNECT proxy stub."""
