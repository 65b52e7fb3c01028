"""The sample network's computed byte, for talvero-restbus --hook: EngineSpeed's EngineChecksum
(byte 7) is the sum of bytes 0 to 6, modulo 256. Every other message goes as it is."""


def hook(message: str, payload: bytes) -> bytes:
    if message != "EngineSpeed":
        return payload
    return payload[:7] + bytes([sum(payload[:7]) & 0xFF])
