"""Records of writes and of the seller's identity are kept as the
configuration folder keeps its own: files 0600 in folders 0700 whatever the
umask, those an older build left open tightened when next written; the log
and the recovery journal never write through a link planted in their place."""

import json
import os
import stat

import pytest

from test_chat_reception import cli, online  # noqa: F401  (fixtures)

PRIVATE_FILE, PRIVATE_DIR = 0o600, 0o700


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.fixture(autouse=True)
def umask_022():
    old = os.umask(0o022)
    yield
    os.umask(old)


def left_open(path, content="{}"):
    """A record as an older build left it: 0644 in 0755 folders."""
    path.parent.mkdir(parents=True, exist_ok=True)
    os.chmod(path.parent, 0o755)
    path.write_text(content)
    os.chmod(path, 0o644)


def assert_private(files, dirs):
    assert files, "no record was written"
    assert {str(f): oct(mode(f)) for f in files} == {str(f): oct(PRIVATE_FILE) for f in files}
    assert {str(d): oct(mode(d)) for d in dirs} == {str(d): oct(PRIVATE_DIR) for d in dirs}


def test_the_optimisation_state_is_private(sellbox, gateway):
    from test_optimize_apply import PRODUCT, Tools, done, prepared, run
    root = sellbox.home / ".sellbox" / "optimize"
    left_open(root / PRODUCT / "context.json")
    os.chmod(root, 0o755)
    Tools(gateway, query_product_diagnosis_optimize_result=done())
    prepared(sellbox, gateway, "all")
    assert run(sellbox, gateway, "apply", "--productId", PRODUCT).returncode == 0
    state = root / PRODUCT
    names = {p.name for p in state.iterdir()}
    assert {"context.json", "submit-response.json"} <= names and any(n.startswith("edit-response-") for n in names)
    assert_private([p for p in state.iterdir() if p.is_file()], [root, state])


def test_publish_receipts_are_private(sellbox, gateway, tmp_path):
    from test_publish_from_json import item, marketplace  # noqa: F401
    from test_claimed_writes import CountingMarketplace
    CountingMarketplace(gateway)
    product = tmp_path / "product.json"
    product.write_text("[%s, %s]" % (item("A"), item("B")), encoding="utf-8")
    r = sellbox.run("--format", "json", "publishflow", "publish-from-json", "--input", str(product),
                    env=gateway.env())
    assert r.returncode == 0, r.stdout + r.stderr
    receipts = list((tmp_path / "publish_items").rglob("*.receipt.json"))
    assert len(receipts) >= 2, receipts
    assert_private(receipts, [p.parent for p in receipts if p.parent.name == "receipt_index"])


def test_the_resolved_identity_is_private_and_an_open_one_is_tightened(sellbox, gateway, tmp_path):
    from test_chat_reply_road import ReplyFake
    from test_chat_ready_input import CA
    fake = ReplyFake(gateway)
    try:
        target = tmp_path / "delivery" / "resolvedId" / "account_identity.json"
        left_open(target)
        r = sellbox.run(*CA, "resolve-id", "--output-file", str(target), env=gateway.env())
        assert r.returncode == 0, r.stdout + r.stderr
        assert json.loads(target.read_text())["CURRENT_SELF_ZELID"] == "1001"
        assert_private([target], [target.parent])
    finally:
        fake.release()


def test_the_log_and_the_recovery_journal_do_not_follow_a_planted_link(sellbox, tmp_path):
    from test_recovery_capture import SEND_REQUEST, unreachable_gateway
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    planted = {sellbox.config_dir / "logs" / "sellbox.log": elsewhere / "log",
               sellbox.config_dir / "recovery" / "events.jsonl": elsewhere / "events",
               sellbox.config_dir / "recovery" / "history.jsonl": elsewhere / "history"}
    for link, target in planted.items():
        link.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
        target.write_text("")
        link.symlink_to(target)
    # A call that fails on the way: it logs and is captured for recovery.
    sellbox.run("ulvo", "qk", "send-msg", "--yes", "--sendRequest", SEND_REQUEST, "--format", "json",
                env=unreachable_gateway())
    for link, target in planted.items():
        assert target.read_text() == "", link
        assert os.path.islink(link), link


def test_reception_snapshots_and_the_logs_are_private_whatever_the_umask(request, sellbox):
    """A strategy snapshot carries what buyers are told, the log what was
    asked: neither is readable by others, even under an open umask."""
    old = os.umask(0)
    request.addfinalizer(lambda: os.umask(old))
    request.getfixturevalue("online")
    cli = request.getfixturevalue("cli")
    assert cli("download").returncode == 0
    files = [p for p in (cli.root / "reception_strategies").rglob("*") if p.is_file()]
    files += [p for p in (sellbox.config_dir / "logs").rglob("*") if p.is_file()]
    assert {str(f): oct(mode(f)) for f in files} == {str(f): oct(PRIVATE_FILE) for f in files}
    for folder in ("logs", "cache"):
        assert oct(mode(sellbox.config_dir / folder)) == oct(PRIVATE_DIR), folder
