"""What the chat-analysis reply end-to-end tests (and the reply-context
benchmark) share: a filter run whose buyers are selected
(selection_message.json and selection_conversation.json, as select-buyers
leaves them) with its reply_messages.md rendered, which is where the reply
commands start."""

import base64
import hashlib
import json

FILTER = "Ab12Cd34"
SELLER = "500"


def sha(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def write_rendered_selection(root, conversations, filter_id=FILTER):
    """The selection of `conversations` (one buyer message each) under
    root/sessions/<filter_id> and its rendered reply_messages.md: the filter
    root, the selection document's bytes and the rendered file's bytes."""
    filter_root = root / "sessions" / filter_id
    runtime = filter_root / ".runtime"
    (runtime / "chat-analysis").mkdir(parents=True, exist_ok=True)
    (filter_root / "seller_reply").mkdir(exist_ok=True)
    ids = [c["conversationId"] for c in conversations]
    messages = {"schemaVersion": "chat-analysis-selection-messages/v1", "analysisRequestId": "req-1",
                "filterId": filter_id, "createdAt": "2026-03-31T00:00:00Z",
                "meta": {"totalConversations": len(conversations), "totalMessages": len(conversations)},
                "conversations": [{"conversationId": i, "messages": [{"content": "hi", "from": "buyer"}]} for i in ids]}
    message_bytes = json.dumps(messages, indent=2).encode() + b"\n"
    (runtime / "selection_message.json").write_bytes(message_bytes)
    selection = {"schemaVersion": "chat-analysis-selection-conversations/v1", "analysisRequestId": "req-1",
                 "filterId": filter_id, "createdAt": "2026-03-31T00:00:00Z",
                 "selection": {"schemaVersion": 1, "description": "d"},
                 "source": {"analysisRequestId": "req-1", "readyToken": "sha256:" + "0" * 64},
                 "partial": False, "warnings": [], "failures": [],
                 "meta": {"totalConversations": len(conversations),
                          "buyerCount": len({c["contactZelId"] for c in conversations})},
                 "messageArtifact": {"path": str(runtime / "selection_message.json"), "bytes": len(message_bytes),
                                     "sha256": hashlib.sha256(message_bytes).hexdigest()},
                 "conversations": [dict(c, sellerZelId=SELLER) for c in conversations]}
    selection_bytes = json.dumps(selection, indent=2).encode() + b"\n"
    (runtime / "selection_conversation.json").write_bytes(selection_bytes)
    marker = json.dumps({"schemaVersion": "chat-analysis-reply-messages/v1", "filterId": filter_id,
                         "currentSellerZelId": SELLER, "conversationIds": ids}, separators=(",", ":"))
    encoded = base64.urlsafe_b64encode(marker.encode()).decode().rstrip("=")
    rendered = f"<!-- sellbox-reply-messages:{encoded} -->\n# Seller replies\n".encode()
    (filter_root / "seller_reply" / "reply_messages.md").write_bytes(rendered)
    return filter_root, selection_bytes, rendered
