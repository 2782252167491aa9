"""quillo_sdk.model.fetch against a loopback HTTP server, real tar.xz archives and libmagic."""

from __future__ import annotations

import io
import json
import logging
import lzma
import multiprocessing
import os
import subprocess
import sys
import tarfile
import threading

import pytest

from conftest import (Reply, Resource, header_block, model_members, padding, pax_record, tar_bytes, tar_xz_bytes,
                      xz_run, xz_stream)
from quillo_sdk.constants import MODEL_TYPE
from quillo_sdk.model import fetch

MIB = 1 << 20
LOGGER = "quillo_sdk.MODEL"


@pytest.fixture(autouse=True)
def info_logs(caplog):
    caplog.set_level(logging.INFO, logger="quillo_sdk")


@pytest.fixture
def env(tmp_path, monkeypatch, http_server):
    """Token file, model directory and model-URL endpoint of a test device."""
    token = tmp_path / "token"
    token.write_text("secret\n")
    base = tmp_path / "models"
    monkeypatch.setattr(fetch, "TOKEN_FILE", str(token))
    monkeypatch.setattr(fetch, "BASE_MODEL_DIR", str(base))
    monkeypatch.setattr(fetch, "MODEL_URL", http_server.url("/api/models/<MODEL_KEY>/url"))
    return {"token": token, "base": base, "server": http_server}


def lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def messages(caplog):
    return [m for _, m in lines(caplog)]


def leftovers(directory):
    """Names of staging directories, partial files and lock files left behind."""
    return sorted(n for n in os.listdir(directory) if n.endswith((".part", ".partial", ".meta")) or ".unpack-" in n)


# ---------------------------------------------------------------- module face

def test_module_values_and_documentation():
    assert fetch.DOWNLOAD_MODEL_TIMEOUT == 300
    assert fetch.logger.name == LOGGER
    assert "empty" in fetch.fm.from_buffer(b"")
    assert ("TF_YOLO → OpenVINO → TFLite → TensorRT → TF_YOLO (YOLO + pb) → TF_V2 (saved_model) → "
            "TF_V1 (pb only) → TF_V2 (weights) → Torch.") in fetch.check_model_type.__doc__


def test_stub_matches_the_module():
    import ast
    import inspect

    stub = ast.parse(open(os.path.join(os.path.dirname(fetch.__file__), "fetch.pyi")).read())
    functions = [node for node in stub.body if isinstance(node, ast.FunctionDef)]
    classes = [node.name for node in stub.body if isinstance(node, ast.ClassDef)]
    assert {f.name for f in functions} | set(classes) == {
        name for name in dir(fetch) if callable(getattr(fetch, name))
        and getattr(getattr(fetch, name), "__module__", None) == fetch.__name__}
    for f in functions:
        stubbed = [a.arg for a in f.args.args + f.args.kwonlyargs]
        assert stubbed == list(inspect.signature(getattr(fetch, f.name)).parameters)
    (failure,) = [node for node in stub.body if isinstance(node, ast.ClassDef) and node.name == "FetchFailure"]
    stubbed = [node.target.id for node in failure.body if isinstance(node, ast.AnnAssign)]
    assert list(fetch.FetchFailure._fields) == stubbed == ["kind", "status", "message", "host", "file", "reason"]


@pytest.mark.parametrize("call", [
    lambda: fetch.get_model_url(None),
    lambda: fetch.get_model_url(b"key"),
    lambda: fetch.download_file("http://x/a", None),
    lambda: fetch.download_file(1, "a"),
    lambda: fetch.download_url(None),
    lambda: fetch._safe_extract(None, b"dir"),
    lambda: fetch.check_model_type(None),
    lambda: fetch.check_model_type(b"dir"),
    lambda: fetch.download_detection_model(None),
    lambda: fetch.get_model_url(),
    lambda: fetch.get_model_url("a", "b"),
    lambda: fetch.get_model_url(key="a"),
    lambda: fetch.get_device_token(1),
])
def test_wrong_arguments_raise_type_error_and_log_nothing(call, caplog):
    with pytest.raises(TypeError):
        call()
    assert lines(caplog) == []


def test_wrong_type_message():
    with pytest.raises(TypeError, match=r"^Argument 'model_id' has incorrect type \(expected str, got NoneType\)$"):
        fetch.download_detection_model(None)


# ---------------------------------------------------------------- device token

@pytest.mark.parametrize("content, token", [
    (b"abc\n", "abc"),
    (b"a\nb\n", "ab"),
    (b"abc\r\n", "abc"),
    (b"abc\r", "abc"),
    (b"a\rb\r\nc", "abc"),
    (b"abc \t\n", "abc \t"),
    (b"", ""),
    ("\ufefftok".encode(), "\ufefftok"),
])
def test_device_token_drops_every_line_end(env, content, token):
    env["token"].write_bytes(content)
    assert fetch.get_device_token() == token


def test_missing_token_file_warns_with_its_path(env, caplog):
    env["token"].unlink()
    assert fetch.get_device_token() is None
    assert lines(caplog) == [("WARNING", "Token file not found at " + str(env["token"]))]


@pytest.mark.parametrize("make_bad", [
    lambda p: p.write_bytes(b"\xff\xfe"),
    lambda p: (p.unlink(), p.mkdir()),
])
def test_unreadable_token_warns(env, caplog, make_bad):
    make_bad(env["token"])
    assert fetch.get_device_token() is None
    [(level, message)] = lines(caplog)
    assert level == "WARNING" and message.startswith("Failed to read device token: ")


# Opens the pipe (meeting the reader), then writes the token once the reader's
# process has let another thread create "go", or after 5 s anyway; exits 1 then.
PIPE_WRITER = """
import os, sys, time
pipe, go = sys.argv[1:]
fd = os.open(pipe, os.O_WRONLY)
deadline = time.time() + 5
while not os.path.exists(go) and time.time() < deadline:
    time.sleep(0.01)
os.write(fd, b"tok\\n")
os.close(fd)
sys.exit(0 if os.path.exists(go) else 1)
"""


def test_waiting_for_the_token_file_lets_other_threads_run(env, tmp_path, monkeypatch):
    pipe, go = tmp_path / "pipe", tmp_path / "go"
    os.mkfifo(pipe)
    monkeypatch.setattr(fetch, "TOKEN_FILE", str(pipe))
    writer = subprocess.Popen([sys.executable, "-c", PIPE_WRITER, str(pipe), str(go)])
    timer = threading.Timer(0.2, go.touch)
    timer.start()
    try:
        assert fetch.get_device_token() == "tok"
        assert writer.wait(10) == 0
    finally:
        timer.cancel()
        writer.kill()
        writer.wait()


# ---------------------------------------------------------------- model URL

def url_reply(payload, status=200):
    return Reply(status, payload if isinstance(payload, bytes) else json.dumps(payload).encode())


def test_direct_url_is_returned_without_token_or_request(env, caplog):
    env["token"].unlink()
    assert fetch.get_model_url("https://cdn/m.tar.xz") == "https://cdn/m.tar.xz"
    assert lines(caplog) == [("INFO", "Get the download url from model_id:https://cdn/m.tar.xz")]
    assert env["server"].hits() == []


def test_model_key_resolves_with_bearer_token(env, caplog):
    server = env["server"]
    server.route("/api/models/HTTPS://k/url", url_reply({"url": "https://signed/m1.tar.xz?sig=1"}))
    assert fetch.get_model_url("HTTPS://k") == "https://signed/m1.tar.xz?sig=1"
    [seen] = server.hits()
    assert seen.headers["x-device-token"] == "Bearer secret"
    assert messages(caplog) == ["Get the download url from model_id:HTTPS://k"]


def test_empty_token_is_still_sent(env):
    env["token"].write_text("")
    env["server"].route("/api/models/k/url", url_reply({"url": "u"}))
    assert fetch.get_model_url("k") == "u"
    assert env["server"].hits()[0].headers["x-device-token"].strip() == "Bearer"


def test_missing_token_logs_two_warnings(env, caplog):
    env["token"].unlink()
    assert fetch.get_model_url("k") is None
    assert messages(caplog)[1:] == ["Token file not found at " + str(env["token"]),
                                    "No device token available, cannot fetch model URL"]
    assert env["server"].hits() == []


@pytest.mark.parametrize("reply, warning", [
    (url_reply({"url": "x"}, 201), "failed to get the model url with status. 201"),
    (url_reply(b"", 204), "failed to get the model url with status. 204"),
    (url_reply({"other": 1}), "failed to get the model url 'url'"),
    (url_reply(b"<html>"), "failed to get the model url Expecting value: line 1 column 1 (char 0)"),
    (url_reply({"url": 5}), "failed to get the model url Expected str, got int"),
    (url_reply(b"\xff{}"), "failed to get the model url 'utf-8' codec can't decode byte 0xff"),
])
def test_model_url_failures_warn_and_give_none(env, caplog, reply, warning):
    env["server"].route("/api/models/k/url", reply)
    assert fetch.get_model_url("k") is None
    level, message = lines(caplog)[-1]
    assert level == "WARNING" and message.startswith(warning)


def test_null_url_gives_none_silently(env, caplog):
    env["server"].route("/api/models/k/url", url_reply({"url": None}))
    assert fetch.get_model_url("k") is None
    assert [level for level, _ in lines(caplog)] == ["INFO"]


def test_key_goes_into_the_url_unescaped(env):
    env["server"].route("/api/models/a/b/url", url_reply({"url": "u"}))
    assert fetch.get_model_url("a/b") == "u"


def test_token_follows_redirects_only_within_the_backend(env, other_http_server):
    server = env["server"]
    server.route("/api/models/k/url", Reply(302, headers={"Location": "/moved"}))
    server.route("/moved", Reply(307, headers={"Location": other_http_server.url("/elsewhere")}))
    other_http_server.route("/elsewhere", Reply(301, headers={"Location": server.url("/final")}))
    server.route("/final", url_reply({"url": "u"}))
    assert fetch.get_model_url("k") == "u"
    tokens = [s.headers.get("x-device-token") for s in server.hits()]
    assert tokens == ["Bearer secret"] * 3
    assert "x-device-token" not in other_http_server.hits()[0].headers


def test_token_is_not_sent_to_another_host_name(env):
    server = env["server"]
    server.route("/api/models/k/url", Reply(302, headers={"Location": server.url("/final", host="localhost")}))
    server.route("/final", url_reply({"url": "u"}))
    assert fetch.get_model_url("k") == "u"
    assert [s.headers.get("x-device-token") for s in server.hits()] == ["Bearer secret", None]


def test_requests_session_is_looked_up_per_call(env, monkeypatch):
    import requests

    seen = []

    class Session(requests.Session):
        def get(self, url, **kwargs):
            seen.append(url)
            return super().get(url, **kwargs)

    monkeypatch.setattr(requests, "Session", Session)
    env["server"].route("/api/models/k/url", url_reply({"url": "u"}))
    assert fetch.get_model_url("k") == "u"
    assert seen == [env["server"].url("/api/models/k/url")]


def test_redirect_loop_is_a_failure(env, caplog):
    env["server"].route("/api/models/k/url", Reply(302, headers={"Location": "/api/models/k/url"}))
    assert fetch.get_model_url("k") is None
    assert messages(caplog)[-1] == "failed to get the model url Exceeded 30 redirects."


def test_connection_refused_is_logged(env, caplog, monkeypatch):
    monkeypatch.setattr(fetch, "MODEL_URL", "http://127.0.0.1:1/<MODEL_KEY>")
    assert fetch.get_model_url("k") is None
    assert messages(caplog)[-1].startswith("failed to get the model url ")


# ---------------------------------------------------------------- download_file

def test_download_logs_progress_every_five_percent(env, tmp_path, caplog):
    url = env["server"].route("/m.tar.xz", Reply(body=b"x" * (2 * MIB)))
    target = tmp_path / "out"
    target.write_bytes(b"old content that is longer than nothing" * 100000)
    assert fetch.download_file(url, str(target)) is True
    assert target.read_bytes() == b"x" * (2 * MIB)
    assert messages(caplog) == ["Downloading...", "\tcloud url: " + url, "\ttar.xz file: " + str(target),
                                "Downloading... 50% (1MB / 2MB)", "Downloading... 100% (2MB / 2MB)"]
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("reply, progress", [
    (Reply(body=b""), []),
    (Reply(body=b"y" * (5 * MIB), chunked=True), []),
    (Reply(body=b"z" * (MIB + MIB // 2), piece=MIB + MIB // 2), ["Downloading... 100% (1MB / 1MB)"]),
    (Reply(body=b"w" * (10 * MIB)), ["Downloading... %d%% (%dMB / 10MB)" % (p, p // 10) for p in range(10, 101, 10)]),
])
def test_download_progress_rule(env, tmp_path, caplog, reply, progress):
    url = env["server"].route("/m.tar.xz", reply)
    target = tmp_path / "out"
    assert fetch.download_file(url, str(target)) is True
    assert target.read_bytes() == reply.body
    assert messages(caplog)[3:] == progress


def test_decoded_body_is_not_held_to_the_encoded_length(env, tmp_path):
    import gzip

    data = os.urandom(5000)
    url = env["server"].route("/m.tar.xz", Reply(body=gzip.compress(data), headers={"Content-Encoding": "gzip"}))
    assert fetch.download_file(url, str(tmp_path / "out")) is True
    assert (tmp_path / "out").read_bytes() == data


def test_refused_download_leaves_the_file_alone(env, tmp_path, caplog):
    url = env["server"].route("/m.tar.xz", Reply(404, b"gone"))
    existing, absent = tmp_path / "existing", tmp_path / "absent"
    existing.write_bytes(b"keep")
    assert fetch.download_file(url, str(existing)) is False
    assert fetch.download_file(url, str(absent)) is False
    assert existing.read_bytes() == b"keep" and not absent.exists()
    assert messages(caplog)[3] == "failed downloading status code: 404"
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("reply", [
    Reply(body=b"x" * (3 * MIB), cut_after=MIB + 5),
    Reply(body=b"x" * (3 * MIB), chunked=True, cut_after=MIB),
    Reply(body=b"x" * 100, content_length="1e3"),
])
def test_failed_download_raises_and_leaves_no_partial_file(env, tmp_path, reply):
    url = env["server"].route("/m.tar.xz", reply)
    target = tmp_path / "out"
    target.write_bytes(b"previous")
    with pytest.raises(Exception):
        fetch.download_file(url, str(target))
    assert target.read_bytes() == b"previous"
    assert leftovers(tmp_path) == []


def test_stalled_body_times_out(env, tmp_path, monkeypatch):
    monkeypatch.setattr(fetch, "DOWNLOAD_MODEL_TIMEOUT", 0.3)
    url = env["server"].route("/m.tar.xz", Reply(body=b"x" * (2 * MIB), stall=1.5, piece=MIB))
    with pytest.raises(Exception, match="timed out"):
        fetch.download_file(url, str(tmp_path / "out"))
    assert os.listdir(tmp_path) == ["token"]


@pytest.mark.parametrize("where, error", [("missing/out", FileNotFoundError), ("", IsADirectoryError)])
def test_unwritable_destination_raises_after_the_status_check(env, tmp_path, where, error):
    # The body breaks off: only a check made before reading it reports the destination.
    url = env["server"].route("/m.tar.xz", Reply(body=b"x" * (4 * MIB), cut_after=MIB))
    target = str(tmp_path / where)
    with pytest.raises(error) as raised:
        fetch.download_file(url, target)
    assert raised.value.filename == target
    assert leftovers(tmp_path) == []


def test_functions_call_each_other_through_the_module(env, monkeypatch):
    calls = []
    monkeypatch.setattr(fetch, "download_file", lambda **kw: calls.append(kw) or False)
    url = env["server"].url("/m1.tar.xz")
    assert fetch.download_url(url) is None
    assert calls == [{"cloud_url": url, "local_file": str(env["base"] / "m1.tar.xz")}]


# ---------------------------------------------------------------- download_url

def serve_model(env, name="m1", members=None, path=None):
    return env["server"].route(path or "/files/%s.tar.xz" % name,
                               Reply(body=tar_xz_bytes(members or model_members(name))))


def test_download_url_unpacks_and_deletes_the_archive(env, caplog):
    url = serve_model(env) + "?signature=abc;x#frag"
    base = env["base"]
    assert fetch.download_url(url) == str(base / "m1")
    assert sorted(os.listdir(base / "m1")) == ["model.weights", "yolov4.cfg"]
    assert not (base / "m1.tar.xz").exists()
    assert leftovers(base) == []
    msgs = messages(caplog)
    assert msgs[0] == "Downloading..." and msgs[2] == "\ttar.xz file: " + str(base / "m1.tar.xz")
    assert msgs[-2:] == ["Extracting model file - %s to %s" % (base / "m1.tar.xz", base), "Finished the downloading"]


def test_existing_model_dir_needs_no_network(env, caplog):
    (env["base"] / "m1").mkdir(parents=True)
    assert fetch.download_url(env["server"].url("/files/m1.tar.xz")) == str(env["base"] / "m1")
    assert messages(caplog) == ["model dir already exists, skipping download - " + str(env["base"] / "m1")]
    assert env["server"].hits() == []


def test_file_at_model_dir_is_replaced(env, caplog):
    env["base"].mkdir()
    (env["base"] / "m1").write_text("stray")
    assert fetch.download_url(serve_model(env)) == str(env["base"] / "m1")
    assert (env["base"] / "m1").is_dir()
    assert messages(caplog)[0] == "remove model file (not a directory) - " + str(env["base"] / "m1")


def test_complete_archive_is_reused(env, caplog):
    env["base"].mkdir()
    (env["base"] / "m1.tar.xz").write_bytes(tar_xz_bytes(model_members()))
    assert fetch.download_url(env["server"].url("/files/m1.tar.xz")) == str(env["base"] / "m1")
    tar = str(env["base"] / "m1.tar.xz")
    assert messages(caplog) == ["tar.xz file already exists - " + tar,
                                "Extracting model file - %s to %s" % (tar, env["base"]), "Finished the downloading"]
    assert env["server"].hits() == [] and not os.path.exists(tar)


def test_empty_archive_is_downloaded_again(env, caplog):
    env["base"].mkdir()
    (env["base"] / "m1.tar.xz").write_bytes(b"")
    assert fetch.download_url(serve_model(env)) == str(env["base"] / "m1")
    assert messages(caplog)[1] == "tar.xz is invalid, re-downloading - " + str(env["base"] / "m1.tar.xz")
    assert len(env["server"].hits()) == 1


# Links the system cannot make as they stand, and their first member. The tar
# library would put the archive member that the link target names in the
# link's place instead, unchecked: a link to the top copied one level up, the
# later outward link t.
FALLBACK_TRICKS = [
    ([("dir", "m1"), ("dir", "m1/q"), ("symlink", "m1/q/t", "../.."), ("hardlink", "m1/h", "x/../m1/q/t")], "m1/h"),
    ([("symlink", "s", "t/" + "./" * 2100), ("symlink", "t", "/etc")], "s"),
    ([("symlink", "a/s", ""), ("symlink", "a", "/etc")], "a/s"),
    ([("dir", "d"), ("hardlink", "h", "d")], "h"),
    ([("file", "f", b"1"), ("hardlink", "h", "f/")], "h"),
]


@pytest.mark.parametrize("members, offender", [
    ([("file", "m1/ok", b"1"), ("file", "../evil", b"x")], "../evil"),
    ([("file", "/etc/x", b"x")], "/etc/x"),
    ([("dir", ".")], "."),
    ([("dir", "m1"), ("symlink", "m1/up", "../../..")], "m1/up"),
    ([("symlink", "abs", "/etc")], "abs"),
    ([("symlink", "l", "."), ("file", "l/../../x", b"x")], "l/../../x"),
    ([("dir", "d"), ("symlink", "link", "d"), ("file", "link/f", b"x")], "link/f"),
    ([("dir", "d"), ("symlink", "link", "d"), ("file", "link", b"x")], "link"),
    ([("hardlink", "h", "../outside")], "h"),
    ([("chr", "m1/null")], "m1/null"),
    ([("blk", "m1/disk")], "m1/disk"),
    ([("fifo", "m1/pipe")], "m1/pipe"),
    ([("symlink", "e", "x/../.."), ("symlink", "x", ".")], "e"),
    ([("symlink", "e", "x/../y")], "e"),
] + FALLBACK_TRICKS)
def test_hostile_archives_are_refused_and_leave_nothing(env, caplog, members, offender):
    outside = env["base"].parent / "outside"
    outside.write_text("precious")
    url = serve_model(env, members=members)
    assert fetch.download_url(url) is None
    tar = str(env["base"] / "m1.tar.xz")
    assert messages(caplog)[-1] == "Failed to extracting tarxz %s - Attempted path traversal in tar archive: %s" % (
        tar, offender)
    assert os.listdir(env["base"]) == [".m1.tar.xz.lock"]
    assert outside.read_text() == "precious"
    assert sorted(os.listdir(env["base"].parent)) == ["models", "outside", "token"]


def test_links_inside_the_model_are_kept(env):
    members = model_members() + [("symlink", "m1/alias.cfg", "yolov4.cfg"), ("hardlink", "m1/copy", "m1/model.weights"),
                                 ("dir", "m1/sub"), ("file", "m1/sub/../other.bin", b"ok")]
    assert fetch.download_url(serve_model(env, members=members)) == str(env["base"] / "m1")
    model = env["base"] / "m1"
    assert os.readlink(model / "alias.cfg") == "yolov4.cfg"
    assert (model / "copy").read_bytes() == (model / "model.weights").read_bytes()
    assert (model / "other.bin").read_bytes() == b"ok"


RANDOM_MODEL = tar_xz_bytes(model_members(files={"w.bin": os.urandom(50000), "z.bin": b"\0" * 100000}))


@pytest.mark.parametrize("content", [b"not an archive at all", RANDOM_MODEL[: len(RANDOM_MODEL) // 2],
                                     RANDOM_MODEL[:-30], RANDOM_MODEL[:-200] + bytes(200)])
def test_broken_archive_is_deleted_and_no_model_dir_appears(env, caplog, content):
    env["base"].mkdir()
    (env["base"] / "m1.tar.xz").write_bytes(content)
    assert fetch.download_url(env["server"].url("/files/m1.tar.xz")) is None
    assert messages(caplog)[-1].startswith("Failed to extracting tarxz %s - " % (env["base"] / "m1.tar.xz"))
    assert os.listdir(env["base"]) == [".m1.tar.xz.lock"]


@pytest.mark.parametrize("path, expected", [
    ("/files/empty.tar.xz", "empty"),
    ("/files/other.tar.xz", "other"),
    ("/files/a.tar.xz.tar.xz", "a"),
])
def test_model_dir_comes_from_the_url_not_the_archive(env, path, expected):
    url = env["server"].route(path, Reply(body=tar_xz_bytes([] if "empty" in path else model_members("zz"))))
    assert fetch.download_url(url) == str(env["base"] / expected)


def test_url_ending_in_slash_names_the_base_dir(env, caplog):
    assert fetch.download_url(env["server"].url("/files/")) == str(env["base"]) + "/"
    assert env["server"].hits() == []


def test_leftovers_of_a_killed_fetch_are_swept(env):
    base = env["base"]
    (base / ".m1.unpack-abcdef" / "m1").mkdir(parents=True)
    (base / ".m1.tar.xz.abcdefgh.part").write_bytes(b"partial")
    (base / ".m2.unpack-abcdef").mkdir()
    assert fetch.download_url(serve_model(env)) == str(base / "m1")
    assert sorted(os.listdir(base)) == [".m1.tar.xz.lock", ".m2.unpack-abcdef", "m1"]


def test_long_archive_name(env):
    name = "m" * 240
    assert fetch.download_url(serve_model(env, name=name)) == str(env["base"] / name)


def test_file_name_without_suffix(env):
    url = serve_model(env, name="plain", path="/files/plain", members=model_members("plain"))
    assert fetch.download_url(url) == str(env["base"] / "plain")
    assert (env["base"] / "plain" / "model.weights").is_file()


def test_forbidden_download_gives_none_without_own_message(env, caplog):
    env["server"].route("/files/m1.tar.xz", Reply(403, b"no"))
    assert fetch.download_url(env["server"].url("/files/m1.tar.xz")) is None
    assert messages(caplog)[-1] == "failed downloading status code: 403"
    assert os.listdir(env["base"]) == [".m1.tar.xz.lock"]


def test_broken_transfer_leaves_no_archive(env, caplog):
    body = tar_xz_bytes(model_members(files={"w.bin": os.urandom(100000)}))
    url = env["server"].route("/files/m1.tar.xz", Reply(body=body, cut_after=len(body) // 2))
    assert fetch.download_url(url) is None
    assert messages(caplog)[-1].startswith("Failed to download from %s - " % url)
    assert os.listdir(env["base"]) == [".m1.tar.xz.lock"]


def test_invalid_url_is_logged(env, caplog):
    assert fetch.download_url("no scheme here") is None
    assert messages(caplog)[-1].startswith("Failed to download from no scheme here - ")
    assert leftovers(env["base"]) == []


def test_unusable_base_dir_is_logged(env, monkeypatch, caplog, tmp_path):
    (tmp_path / "file").write_text("")
    monkeypatch.setattr(fetch, "BASE_MODEL_DIR", str(tmp_path / "file" / "models"))
    assert fetch.download_url("http://127.0.0.1:1/m1.tar.xz") is None
    assert messages(caplog)[-1].startswith("Failed to download from http://127.0.0.1:1/m1.tar.xz - [Errno 20]")


def test_concurrent_fetches_download_once(env):
    body = tar_xz_bytes(model_members())
    url = env["server"].route("/files/m1.tar.xz", Reply(body=body, stall=0.2, piece=len(body) // 3))
    results = []
    threads = [threading.Thread(target=lambda: results.append(fetch.download_url(url))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [str(env["base"] / "m1")] * 4
    assert len(env["server"].hits()) == 1


def _fetch_in_process(base, url, queue, barrier):
    from quillo_sdk.model import fetch as child_fetch

    child_fetch.BASE_MODEL_DIR = base
    barrier.wait()
    queue.put(child_fetch.download_url(url))


def test_concurrent_processes_download_once(env):
    body = tar_xz_bytes(model_members())
    url = env["server"].route("/files/m1.tar.xz", Reply(body=body, stall=0.3, piece=len(body) // 2))
    ctx = multiprocessing.get_context("spawn")
    queue, barrier = ctx.Queue(), ctx.Barrier(2)
    procs = [ctx.Process(target=_fetch_in_process, args=(str(env["base"]), url, queue, barrier)) for _ in range(2)]
    for p in procs:
        p.start()
    for p in procs:
        p.join(30)
    assert [queue.get(timeout=5) for _ in procs] == [str(env["base"] / "m1")] * 2
    assert len(env["server"].hits()) == 1


# ---------------------------------------------------------------- _safe_extract

def test_safe_extract_by_itself(tmp_path, make_tar_xz):
    archive = make_tar_xz([("dir", "a"), ("file", "a/x", b"1"), ("file", "../evil", b"2"), ("file", "a/y", b"3")])
    dest = tmp_path / "dest"
    with tarfile.open(archive, "r|xz") as tar, pytest.raises(Exception) as raised:
        fetch._safe_extract(tar, str(dest))
    assert type(raised.value) is Exception
    assert str(raised.value) == "Attempted path traversal in tar archive: ../evil"
    assert (dest / "a" / "x").read_bytes() == b"1" and not (dest / "a" / "y").exists()
    assert not (tmp_path / "evil").exists()


def test_safe_extract_refuses_sibling_prefix(tmp_path, make_tar_xz):
    archive = make_tar_xz([("file", "../dest2/x", b"1")])
    with tarfile.open(archive, "r|xz") as tar, pytest.raises(Exception, match="dest2/x$"):
        fetch._safe_extract(tar, str(tmp_path / "dest"))


def test_safe_extract_relative_destination(tmp_path, make_tar_xz, monkeypatch):
    monkeypatch.chdir(tmp_path)
    archive = make_tar_xz([("file", "m/x", b"1")])
    with tarfile.open(archive, "r|xz") as tar:
        assert fetch._safe_extract(tar, "out") is None
    assert (tmp_path / "out" / "m" / "x").read_bytes() == b"1"


@pytest.mark.parametrize("mode", ["r|", "r:"])
@pytest.mark.parametrize("members, offender", FALLBACK_TRICKS)
def test_safe_extract_leaves_no_link_pointing_outside(tmp_path, mode, members, offender):
    dest = tmp_path / "a" / "dest"
    dest.mkdir(parents=True)
    with tarfile.open(fileobj=io.BytesIO(tar_bytes(members)), mode=mode) as tar, pytest.raises(Exception) as raised:
        fetch._safe_extract(tar, str(dest))
    assert str(raised.value) == "Attempted path traversal in tar archive: " + offender
    links = [os.path.join(d, n) for d, dirs, files in os.walk(dest) for n in dirs + files]
    assert all(os.path.realpath(p).startswith(str(dest) + os.sep) or os.path.realpath(p) == str(dest)
               for p in links if os.path.islink(p))


@pytest.mark.parametrize("kind", ["symlink", "hardlink"])
def test_safe_extract_refuses_absolute_link_targets_inside(tmp_path, kind):
    dest = tmp_path / "dest"
    dest.mkdir()
    members = [("file", "f", b"1"), (kind, "l", str(dest / "f"))]
    with tarfile.open(fileobj=io.BytesIO(tar_bytes(members)), mode="r|") as tar, pytest.raises(Exception) as raised:
        fetch._safe_extract(tar, str(dest))
    assert str(raised.value) == "Attempted path traversal in tar archive: l"
    assert sorted(os.listdir(dest)) == ["f"]


@pytest.mark.parametrize("data_filter", [
    pytest.param(True, marks=pytest.mark.skipif(not hasattr(tarfile, "data_filter"),
                                                 reason="this Python's tarfile has no data filter")),
    False,
])
@pytest.mark.parametrize("members, offender", [
    ([("file", "../current/x", b"1")], "../current/x"),
    ([("hardlink", "h", "../current/f"), ("file", "h", b"owned")], "h"),
])
def test_safe_extract_into_a_linked_destination_stays_there(tmp_path, monkeypatch, data_filter, members, offender):
    # current -> releases/v2: one level up from current is releases, which has
    # a "current" of its own.
    (tmp_path / "releases" / "v2").mkdir(parents=True)
    (tmp_path / "releases" / "current").mkdir()
    (tmp_path / "releases" / "current" / "f").write_text("precious")
    (tmp_path / "current").symlink_to("releases/v2")
    if not data_filter:
        monkeypatch.delattr(tarfile, "data_filter", raising=False)
    with tarfile.open(fileobj=io.BytesIO(tar_bytes(members)), mode="r|") as tar, pytest.raises(Exception) as raised:
        fetch._safe_extract(tar, str(tmp_path / "current"))
    assert str(raised.value) == "Attempted path traversal in tar archive: " + offender
    assert os.listdir(tmp_path / "releases" / "current") == ["f"]
    assert (tmp_path / "releases" / "current" / "f").read_text() == "precious"


def test_safe_extract_does_not_write_through_existing_links(tmp_path, make_tar_xz):
    dest, outside = tmp_path / "dest", tmp_path / "outside"
    dest.mkdir()
    outside.mkdir()
    (dest / "m").symlink_to(outside)
    archive = make_tar_xz([("file", "m/x", b"1")])
    with tarfile.open(archive, "r|xz") as tar, pytest.raises(Exception, match="traversal in tar archive: m/x$"):
        fetch._safe_extract(tar, str(dest))
    assert os.listdir(outside) == []


# ---------------------------------------------------------------- check_model_type

def build(root, entries):
    for entry in entries:
        path = root / entry.rstrip("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        if entry.endswith("/"):
            path.mkdir(exist_ok=True)
        else:
            path.write_text("")
    return root


@pytest.mark.parametrize("dirname, entries, expected", [
    ("yolov4", ["a.weights"], "TF_YOLO"),
    ("YOLOV4", ["a.weights"], "TF_V2"),
    ("m", ["A.XML", "B.BIN"], "OPENVINO"),
    ("m", ["a.xml"], None),
    ("m", ["a.tflite", "b.weights"], "TF_LITE"),
    ("m", ["e.trt"], "TensorRT"),
    ("Yolo", ["saved_model/"], "TF_YOLO"),
    ("yolo", ["a.pb"], "TF_YOLO"),
    ("m", ["saved_model/x.pb"], "TF_V2"),
    ("m", ["saved_model/", "a.pb"], None),
    ("m", ["saved_model/", "a.pb", "w.weights"], "TF_V2"),
    ("m", ["saved_model/", "a.pb", "c.cfg", "t.pt"], "TORCH"),
    ("m", ["a.pb"], "TF_V1"),
    ("m", ["saved_model", "a.pb"], "TF_V1"),
    ("m", ["Saved_Model/x.pb"], None),
    ("m", ["dir.pb/", "other/x.pb"], None),
    ("m", [".pb"], None),
    ("m", ["a.pt"], None),
    ("m", ["a.cfg", "b.PT"], "TORCH"),
    ("m", ["model.tar.xz.weights"], "TF_V2"),
    ("m", [], None),
])
def test_model_type_rules(tmp_path, caplog, dirname, entries, expected):
    model = build(tmp_path / dirname, entries)
    model.mkdir(exist_ok=True)
    result = fetch.check_model_type(str(model))
    assert result == (getattr(MODEL_TYPE, expected) if expected else None)
    assert lines(caplog) == ([] if expected else [("WARNING", "Could not determine model type for: " + str(model))])


def test_model_type_reads_the_parent_path_and_follows_links(tmp_path):
    model = build(tmp_path / "yolo_v3" / "model", ["x.weights"])
    assert fetch.check_model_type(str(model)) == MODEL_TYPE.TF_YOLO
    other = build(tmp_path / "plain", ["real/w.tflite"])
    (other / "link.tflite").symlink_to(other / "real" / "w.tflite")
    assert fetch.check_model_type(str(other)) == MODEL_TYPE.TF_LITE


def test_model_type_errors(tmp_path, caplog, monkeypatch):
    with pytest.raises(FileNotFoundError):
        fetch.check_model_type(str(tmp_path / "missing"))
    (tmp_path / "f").write_text("")
    with pytest.raises(NotADirectoryError):
        fetch.check_model_type(str(tmp_path / "f"))
    assert lines(caplog) == []

    class Types:
        TF_V1 = 3

    monkeypatch.setattr(fetch, "MODEL_TYPE", Types)
    build(tmp_path / "m", ["a.pb"])
    with pytest.raises(TypeError):
        fetch.check_model_type(str(tmp_path / "m"))


# ---------------------------------------------------------------- download_detection_model

def test_internal_model_passes_through(env, caplog):
    assert fetch.download_detection_model(MODEL_TYPE.INTERNAL) == MODEL_TYPE.INTERNAL
    assert lines(caplog) == [] and env["server"].hits() == []


def test_present_model_costs_one_request_and_no_probe(env, caplog, monkeypatch):
    (env["base"] / "m1").mkdir(parents=True)
    env["server"].route("/api/models/key1/url", url_reply({"url": env["server"].url("/files/m1.tar.xz?s=1")}))

    class NoProbe:
        def from_file(self, path):
            raise AssertionError("probed " + path)

    monkeypatch.setattr(fetch, "fm", NoProbe())
    assert fetch.download_detection_model("key1") == str(env["base"] / "m1")
    assert len(env["server"].hits()) == 1
    assert messages(caplog) == ["Download model", "Get the download url from model_id:key1",
                                "model dir already exists, skipping download - " + str(env["base"] / "m1")]


def test_flow_fetches_end_to_end_and_recovers_from_a_broken_transfer(env, caplog):
    body = tar_xz_bytes(model_members())
    server = env["server"]
    server.route("/files/m1.tar.xz", [Reply(body=body, cut_after=len(body) // 2), Reply(body=body)])
    server.route("/api/models/key1/url", url_reply({"url": server.url("/files/m1.tar.xz")}))
    assert fetch.download_detection_model(model_id="key1") == str(env["base"] / "m1")
    assert fetch.check_model_type(str(env["base"] / "m1")) == MODEL_TYPE.TF_V2
    assert len(server.hits("/files/m1.tar.xz")) == 2
    assert sum(m.startswith("Failed to download from ") for m in messages(caplog)) == 1


def test_budget_ends_with_none(env, caplog, monkeypatch):
    monkeypatch.setattr(fetch, "DOWNLOAD_MODEL_TIMEOUT", 1.5)
    url = env["server"].route("/files/m1.tar.xz", Reply(404, b""))
    assert fetch.download_detection_model(url) is None
    assert messages(caplog).count("failed downloading status code: 404") == 2
    assert messages(caplog)[0] == "Download model"


def test_no_token_retries_once_a_second_for_the_whole_budget(env, caplog, monkeypatch):
    import types

    clock = [1000.0]
    monkeypatch.setattr(fetch, "time", types.SimpleNamespace(
        time=lambda: clock[0], sleep=lambda s: clock.__setitem__(0, clock[0] + s)))
    env["token"].unlink()
    assert fetch.download_detection_model("key1") is None
    assert clock[0] == 1300.0
    assert messages(caplog).count("No device token available, cannot fetch model URL") == 300
    assert env["server"].hits() == []


def test_escaping_error_is_logged_and_retried(env, caplog, monkeypatch):
    monkeypatch.setattr(fetch, "DOWNLOAD_MODEL_TIMEOUT", 0.5)
    monkeypatch.setattr(fetch, "get_model_url", lambda model_id: "http://x/m.tar.xz")

    def broken(cloud_url):
        raise RuntimeError("boom")

    monkeypatch.setattr(fetch, "download_url", broken)
    assert fetch.download_detection_model("k") is None
    assert messages(caplog) == ["Download model", "Failed download quillo model: boom"]


def test_interrupt_passes_through(env, monkeypatch):
    def interrupted(cloud_url):
        raise KeyboardInterrupt

    monkeypatch.setattr(fetch, "get_model_url", lambda model_id: "http://x/m.tar.xz")
    monkeypatch.setattr(fetch, "download_url", interrupted)
    with pytest.raises(KeyboardInterrupt):
        fetch.download_detection_model("k")


# ---------------------------------------------------------------- links that stall and break

def trickle(size=1000, per_second=1):
    """A body that comes ``per_second`` bytes a second."""
    return Reply(body=b"x" * size, piece=per_second, stall=1.0)


def test_trickling_body_fails_as_stalled(env, tmp_path, monkeypatch):
    monkeypatch.setattr(fetch, "LOW_SPEED_TIME", 1)
    url = env["server"].route("/m.tar.xz", trickle(per_second=2))
    with pytest.raises(OSError, match=r"^download stalled: less than 1024 bytes/s for 1 s"):
        fetch.download_file(url, str(tmp_path / "out"))
    assert not (tmp_path / "out").exists() and leftovers(tmp_path) == []


def test_silent_body_fails_as_stalled(env, tmp_path, monkeypatch):
    monkeypatch.setattr(fetch, "LOW_SPEED_TIME", 0.5)
    url = env["server"].route("/m.tar.xz", Reply(body=b"x" * (2 * MIB), stall=3, piece=MIB))
    with pytest.raises(OSError, match="stalled"):
        fetch.download_file(url, str(tmp_path / "out"))


def test_one_byte_a_second_ends_the_flow_in_time(env, caplog, monkeypatch):
    import time

    monkeypatch.setattr(fetch, "DOWNLOAD_MODEL_TIMEOUT", 3)
    monkeypatch.setattr(fetch, "LOW_SPEED_TIME", 1)
    url = env["server"].route("/files/m1.tar.xz", trickle())
    started = time.monotonic()
    assert fetch.download_detection_model(url) is None
    assert time.monotonic() - started < 10  # the requirement itself: was 21 s, and unbounded at 300 s
    assert any("download stalled" in m for m in messages(caplog))


def test_steady_download_may_outlast_the_budget(env, monkeypatch):
    monkeypatch.setattr(fetch, "DOWNLOAD_MODEL_TIMEOUT", 0.5)
    monkeypatch.setattr(fetch, "LOW_SPEED_LIMIT", 100)
    monkeypatch.setattr(fetch, "LOW_SPEED_TIME", 0.4)
    body = tar_xz_bytes(model_members(files={"w.bin": os.urandom(20000)}))
    url = env["server"].route("/files/m1.tar.xz", Reply(body=body, piece=len(body) // 4 + 1, stall=0.25))
    assert fetch.download_detection_model(url) == str(env["base"] / "m1")
    assert len(env["server"].hits()) == 1


BODY = os.urandom(3 * MIB + 12345)
NEW_BODY = os.urandom(len(BODY))
CUT = len(BODY) * 6 // 10


@pytest.mark.parametrize("server, change, expected, if_range", [
    (dict(), None, BODY, '"v1"'),
    (dict(etag=None, last_modified="Tue, 01 Dec 2026 10:00:00 GMT"), None, BODY, "Tue, 01 Dec 2026 10:00:00 GMT"),
    (dict(etag='W/"weak"', last_modified="Tue, 01 Dec 2026 10:00:00 GMT"), None, BODY,
     "Tue, 01 Dec 2026 10:00:00 GMT"),
    (dict(ranges=False), None, BODY, '"v1"'),
    (dict(), "changed", NEW_BODY, '"v1"'),
    (dict(conditional=False), "changed", NEW_BODY, '"v1"'),  # a 206 of the new file must not be spliced on
    (dict(etag=None), None, BODY, None),
], ids=["etag", "last-modified", "weak-etag", "range-ignored", "etag-changed", "if-range-ignored", "no-validator"])
def test_broken_download_resumes_or_starts_over(env, tmp_path, server, change, expected, if_range):
    resource = Resource(BODY, cuts=[CUT], **server)
    url = env["server"].route("/m.tar.xz", resource)
    target = tmp_path / "out"
    seen = []
    with pytest.raises(Exception):
        fetch.download_file(url, str(target), progress=lambda done, total: seen.append((done, total)))
    assert not target.exists()
    assert seen[-1] == (CUT, len(BODY))
    kept = [n for n in os.listdir(tmp_path) if n.startswith(".out.partial")]
    assert sorted(kept) == ([] if if_range is None else [".out.partial", ".out.partial.meta"])
    if change:
        resource.body, resource.etag = NEW_BODY, '"v2"'
    seen.clear()
    assert fetch.download_file(url, str(target), progress=lambda done, total: seen.append((done, total))) is True
    assert target.read_bytes() == expected
    assert leftovers(tmp_path) == []
    second = env["server"].hits()[1].headers
    assert second.get("if-range") == if_range
    assert second.get("range") == (None if if_range is None else "bytes=%d-" % CUT)
    resumed = expected is BODY and if_range is not None and server.get("ranges", True)
    if server.get("conditional", True):  # otherwise a ranged answer of the new file is dropped unread
        assert resource.sent == (len(BODY) if resumed else CUT + len(BODY))
    assert seen[0][0] > (CUT if resumed else 0) and seen[-1] == (len(expected), len(expected))
    assert all(a[0] < b[0] for a, b in zip(seen, seen[1:]))


def test_resumed_progress_lines_count_the_whole_file(env, tmp_path, caplog):
    body = b"y" * (10 * MIB)
    url = env["server"].route("/m.tar.xz", Resource(body, cuts=[4 * MIB]))
    with pytest.raises(Exception):
        fetch.download_file(url, str(tmp_path / "out"))
    caplog.clear()
    assert fetch.download_file(url, str(tmp_path / "out"))
    assert messages(caplog)[3:] == ["Downloading... %d%% (%dMB / 10MB)" % (p, p // 10) for p in range(50, 101, 10)]


def test_flow_resumes_the_archive_and_unpacks_only_the_whole_one(env):
    body = tar_xz_bytes(model_members(files={"w.bin": os.urandom(300000)}))
    resource = Resource(body, cuts=[len(body) * 6 // 10])
    url = env["server"].route("/files/m1.tar.xz", resource)
    assert fetch.download_detection_model(url) == str(env["base"] / "m1")
    assert (env["base"] / "m1" / "w.bin").stat().st_size == 300000
    assert resource.sent == len(body) and resource.requests == 2


# Resumes the download of argv[1] into argv[2], slowly; killed half-way by the test.
RESUMER = """
import sys
from quillo_sdk.model import fetch
fetch.download_file(sys.argv[1], sys.argv[2])
"""


def test_kill_during_a_resumed_download_then_rerun(env, tmp_path):
    import signal
    import time

    body = os.urandom(2 * MIB)
    resource = Resource(body, cuts=[MIB // 4], piece=32 * 1024, stall=0.05)
    url = env["server"].route("/m.tar.xz", resource)
    target, partial = tmp_path / "out", tmp_path / ".out.partial"
    with pytest.raises(Exception):
        fetch.download_file(url, str(target))
    child = subprocess.Popen([sys.executable, "-c", RESUMER, url, str(target)])
    try:
        deadline = time.monotonic() + 30
        while partial.stat().st_size < MIB and time.monotonic() < deadline and child.poll() is None:
            time.sleep(0.02)
        child.send_signal(signal.SIGKILL)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == -signal.SIGKILL
    killed_at = partial.stat().st_size
    assert MIB // 4 < killed_at < len(body) and not target.exists()
    resource.stall = 0
    assert fetch.download_file(url, str(target)) is True
    assert target.read_bytes() == body
    assert env["server"].hits()[-1].headers["range"] == "bytes=%d-" % killed_at
    assert leftovers(tmp_path) == []


# ---------------------------------------------------------------- no wait without progress

# Response headers that a SlowServer sends a byte a second: 20 s for the lot.
SLOW_HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: " + b"x" * 40 + b"\r\n\r\n{}"
URL_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 60\r\n\r\n"


def timed_fetch(model_id, **kwargs):
    """download_detection_model's result, its failures and the seconds it took."""
    import time

    failures = []
    started = time.monotonic()
    result = fetch.download_detection_model(model_id, on_failure=failures.append, **kwargs)
    return result, failures, time.monotonic() - started


@pytest.mark.parametrize("peer, target, deadline, kind", [
    (dict(answer=SLOW_HEAD), "archive", None, "timeout"),
    (dict(answer=SLOW_HEAD), "archive", 2, "deadline"),
    (dict(answer=SLOW_HEAD), "model url", 2, "deadline"),
    (dict(answer=b'{"url": "http://127.0.0.1:9/m1.tar.xz"}' + b" " * 20, first=URL_HEAD), "model url", 2, "deadline"),
    (dict(answer=b""), "model url", 2, "deadline"),
    (dict(answer=b""), "archive", 2, "deadline"),
], ids=["archive-headers", "archive-headers-deadline", "url-headers-deadline", "url-body-deadline",
        "url-silent-deadline", "archive-silent-deadline"])
def test_slow_peers_hold_the_call_no_longer_than_its_limit(env, monkeypatch, slow_server, peer, target, deadline,
                                                           kind):
    server = slow_server(seconds=20, **peer)
    if deadline is None:
        monkeypatch.setattr(fetch, "DOWNLOAD_MODEL_TIMEOUT", 2)
    model_id = server.url("/files/m1.tar.xz")
    if target == "model url":
        monkeypatch.setattr(fetch, "MODEL_URL", server.url("/api/models/<MODEL_KEY>/url"))
        model_id = "key1"
    result, failures, took = timed_fetch(model_id, deadline=deadline)
    assert result is None
    assert took < 2 + 4  # was the peer's 20 s
    assert failures and failures[-1].kind == kind
    assert failures[-1].host == "127.0.0.1:%d" % server.port


@pytest.mark.parametrize("answer, first, whole", [
    (SLOW_HEAD, b"", False),
    (b" " * 40, URL_HEAD, True),
], ids=["headers", "whole-answer"])
def test_answers_must_be_whole_within_the_time_out_from_the_request(slow_server, answer, first, whole):
    import time

    import requests
    from quillo_sdk.model import _http

    server = slow_server(answer, first=first, seconds=20)
    started = time.monotonic()
    with pytest.raises(requests.exceptions.Timeout):
        _http.get(requests, server.url("/x"), within=2, whole=whole, deadline=None, timeout=(2, 2))
    assert time.monotonic() - started < 2 + 4


def test_a_trickling_body_may_outlast_the_header_time_out(slow_server):
    import requests
    from quillo_sdk.model import _http

    server = slow_server(b"abcd", first=b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", per_second=1, seconds=6)
    answer = _http.get(requests, server.url("/x"), within=1.5, whole=False, deadline=None, timeout=(2, 2),
                       stream=True)
    assert answer.raw.read() == b"abcd"


HOLD_LOCK = """
import fcntl, sys, time
with open(sys.argv[1], "w") as lock:
    fcntl.flock(lock, fcntl.LOCK_EX)
    print("held", flush=True)
    time.sleep(float(sys.argv[2]))
"""


@pytest.fixture
def held_lock(env):
    """Another process holding the lock of model m1 for 20 s."""
    env["base"].mkdir(parents=True, exist_ok=True)
    lock = env["base"] / ".m1.tar.xz.lock"
    holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, str(lock), "20"], stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        yield lock
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()


@pytest.mark.parametrize("deadline", [None, 2])
def test_a_held_model_lock_is_waited_for_only_within_the_limit(env, monkeypatch, caplog, held_lock, deadline):
    if deadline is None:
        monkeypatch.setattr(fetch, "DOWNLOAD_MODEL_TIMEOUT", 2)
    result, failures, took = timed_fetch(serve_model(env), deadline=deadline)
    assert result is None
    assert took < 2 + 4  # was as long as the other process held it
    assert failures[-1].kind == "lock_busy" and failures[-1].file == str(held_lock)
    assert messages(caplog)[-1] == "Failed to download from %s - still locked by another fetch: %s" % (
        serve_model(env), held_lock)
    assert env["server"].hits() == []


def test_the_deadline_cuts_a_download_and_the_next_call_resumes(env, caplog):
    body = tar_xz_bytes(model_members(files={"w.bin": os.urandom(40000)}))
    resource = Resource(body, piece=2000, stall=1.0)  # 2000 bytes a second: steady, and 20 s in all
    url = env["server"].route("/files/m1.tar.xz", resource)
    result, failures, took = timed_fetch(url, deadline=2.5)
    assert result is None and took < 2.5 + 4
    assert [(f.kind, f.file) for f in failures] == [("deadline", str(env["base"] / "m1.tar.xz"))]
    assert failures[0].message.endswith(" of %d bytes, kept for the next call to resume" % len(body))
    kept = (env["base"] / ".m1.tar.xz.partial").stat().st_size
    assert 0 < kept < len(body)
    resource.stall = 0
    assert fetch.download_detection_model(url) == str(env["base"] / "m1")
    assert [h.headers.get("range") for h in env["server"].hits()] == [None, "bytes=%d-" % kept]


def test_the_deadline_cuts_the_pause_and_ends_the_retries(env):
    env["token"].unlink()
    result, failures, took = timed_fetch("key1", deadline=2.5)
    assert result is None and took < 2.5 + 2
    assert len(failures) >= 2 and {f.kind for f in failures} == {"token_missing"}


def test_a_deadline_already_passed_makes_no_attempt(env, caplog):
    assert timed_fetch(serve_model(env), deadline=0)[:2] == (None, [])
    assert messages(caplog) == ["Download model"] and env["server"].hits() == []


@pytest.mark.parametrize("deadline, error", [(-1, ValueError), (float("nan"), ValueError), ("5", TypeError),
                                             (True, TypeError)])
def test_bad_deadlines_are_refused(env, deadline, error):
    with pytest.raises(error):
        fetch.download_detection_model("key1", deadline=deadline)
    assert env["server"].hits() == []


# ---------------------------------------------------------------- offline boot

@pytest.fixture
def backend(env, other_http_server, monkeypatch):
    """A model-URL endpoint on its own server (to be stopped), the archive on env's."""
    monkeypatch.setattr(fetch, "MODEL_URL", other_http_server.url("/api/models/<MODEL_KEY>/url"))
    other_http_server.route("/api/models/key1/url", url_reply({"url": serve_model(env) + "?sig=1"}))
    return other_http_server


@pytest.mark.parametrize("outage, falls_back", [
    ("stopped", True),
    (Reply(503, b"down"), True),
    (Reply(502, b"bad gateway"), True),
    (Reply(401, b"who"), False),
    (Reply(403, b"no"), False),
    (Reply(404, b"gone"), False),
])
def test_offline_boot_uses_the_model_on_disk(env, backend, caplog, monkeypatch, outage, falls_back):
    model = str(env["base"] / "m1")
    assert fetch.download_detection_model("key1") == model
    assert json.loads((env["base"] / ".model-keys.json").read_text()) == {"key1": "m1"}
    if outage == "stopped":
        backend.close()
    else:
        backend.route("/api/models/key1/url", outage)
    monkeypatch.setattr(fetch, "DOWNLOAD_MODEL_TIMEOUT", 1.5)
    caplog.clear()
    result = fetch.download_detection_model("key1")
    if falls_back:
        assert result == model
        assert lines(caplog)[-1] == ("WARNING", "Backend unreachable, using the model on disk: " + model)
        assert sum(m.startswith("Get the download url") for m in messages(caplog)) == 1
    else:
        assert result is None
        assert not any(m.startswith("Backend unreachable") for m in messages(caplog))


def test_offline_boot_within_a_deadline_when_the_backend_never_answers(env, backend, monkeypatch, slow_server):
    model = str(env["base"] / "m1")
    assert fetch.download_detection_model("key1") == model
    monkeypatch.setattr(fetch, "MODEL_URL", slow_server(b"", seconds=20).url("/api/models/<MODEL_KEY>/url"))
    result, failures, took = timed_fetch("key1", deadline=2)
    assert result == model and took < 2 + 4  # was 30 s for the model-URL request
    assert failures == []


@pytest.mark.parametrize("damage", ["model gone", "record damaged", "other key"])
def test_offline_boot_needs_the_recorded_model(env, backend, caplog, monkeypatch, damage):
    import shutil

    assert fetch.download_detection_model("key1") == str(env["base"] / "m1")
    backend.close()
    key = "key1"
    if damage == "model gone":
        shutil.rmtree(env["base"] / "m1")
    elif damage == "record damaged":
        (env["base"] / ".model-keys.json").write_text("{not json")
    else:
        key = "key2"
    monkeypatch.setattr(fetch, "DOWNLOAD_MODEL_TIMEOUT", 0.5)
    assert fetch.download_detection_model(key) is None
    assert not any(m.startswith("Backend unreachable") for m in messages(caplog))


def test_direct_urls_are_not_recorded(env):
    assert fetch.download_detection_model(serve_model(env)) == str(env["base"] / "m1")
    assert not (env["base"] / ".model-keys.json").exists()


# ---------------------------------------------------------------- refusals

@pytest.mark.parametrize("where, reply, kind", [
    ("url", Reply(401, b""), "token_rejected"),
    ("url", Reply(403, b""), "token_rejected"),
    ("url", Reply(404, b""), "unknown_key"),
    ("download", Reply(404, b""), "download_refused"),
    ("download", Reply(body=tar_xz_bytes([("file", "../evil", b"x")])), "unsafe"),
    ("download", Reply(body=b"<html>Sign in to continue</html>"), "bad_archive"),
    ("download", Reply(body=lzma.compress(b"no tar in here" * 100)), "bad_archive"),
    ("token", None, "token_missing"),
    ("token", "unreadable", "token_missing"),
], ids=["401", "403", "404", "download-404", "unsafe", "html", "xz-not-tar", "no-token", "token-unreadable"])
@pytest.mark.parametrize("fail_fast", [True, False])
def test_fail_fast_ends_the_attempts_at_a_refusal(env, monkeypatch, where, reply, kind, fail_fast):
    server = env["server"]
    archive = server.route("/files/m1.tar.xz", Reply(body=tar_xz_bytes(model_members())))
    server.route("/api/models/key1/url", url_reply({"url": archive}))
    if where == "token":
        env["token"].unlink()
        if reply == "unreadable":
            env["token"].mkdir()
    else:
        server.route("/api/models/key1/url" if where == "url" else "/files/m1.tar.xz", reply)
    monkeypatch.setattr(fetch, "DOWNLOAD_MODEL_TIMEOUT", 1.5)
    failures = []
    assert fetch.download_detection_model("key1", fail_fast=fail_fast, on_failure=failures.append) is None
    assert [f.kind for f in failures] == [kind] * (1 if fail_fast else 2)
    failure = failures[0]
    assert failure.status == (reply.status if where != "token" and reply.status != 200 else None)
    if where == "token":
        assert failure.message == "No device token available, cannot fetch model URL"
        assert (failure.host, failure.file) == (None, str(env["token"]))
        return
    assert failure.host == "127.0.0.1:%d" % server.port
    if kind in ("unsafe", "bad_archive"):
        assert failure.message.startswith("Failed to extracting tarxz ")
        assert failure.file == str(env["base"] / "m1.tar.xz")
    else:
        assert failure.message.startswith("failed")
    assert not os.path.exists(env["base"]) or os.listdir(env["base"]) in ([], [".m1.tar.xz.lock"])


def test_ordinary_failures_are_reported_and_retried_under_fail_fast(env, monkeypatch):
    monkeypatch.setattr(fetch, "DOWNLOAD_MODEL_TIMEOUT", 1.5)
    failures = []
    url = "http://user:secret@127.0.0.1:1/m1.tar.xz"
    assert fetch.download_detection_model(url, fail_fast=True, on_failure=failures.append) is None
    assert [(f.kind, f.host, f.reason) for f in failures] == [("unreachable", "127.0.0.1:1", "connection refused")] * 2
    assert failures[0].message.startswith("Failed to download from " + url)
    assert "Connection refused" in failures[0].message


@pytest.mark.parametrize("by_key", [True, False])
def test_tls_to_a_plain_http_server_names_its_reason(env, monkeypatch, by_key):
    server = env["server"]
    plain = server.url("/m1.tar.xz").replace("http://", "https://")
    if by_key:
        monkeypatch.setattr(fetch, "MODEL_URL", server.url("/api/models/<MODEL_KEY>/url").replace("http://", "https://"))
    failures = []
    assert fetch.download_detection_model("key1" if by_key else plain, deadline=1.5, on_failure=failures.append) is None
    assert failures and {(f.kind, f.reason) for f in failures} == {("unreachable", "TLS failed")}


@pytest.mark.parametrize("status, kind", [(503, "unreachable"), (500, "unreachable"), (410, "failed")])
def test_download_status_failures_are_retried(env, monkeypatch, status, kind):
    monkeypatch.setattr(fetch, "DOWNLOAD_MODEL_TIMEOUT", 1.5)
    url = env["server"].route("/files/m1.tar.xz", Reply(status, b"down"))
    failures = []
    assert fetch.download_detection_model(url, fail_fast=True, on_failure=failures.append) is None
    assert [(f.kind, f.status) for f in failures] == [(kind, status)] * 2
    assert failures[0].file == str(env["base"] / "m1.tar.xz")


@pytest.mark.parametrize("call", [
    lambda url, f: fetch.download_file(url, f, print),
    lambda url, f: fetch.download_url(url, print),
    lambda url, f: fetch.download_detection_model(url, True),
    lambda url, f: fetch.download_detection_model(url, colour=True),
])
def test_new_options_are_keyword_only(env, tmp_path, call):
    with pytest.raises(TypeError):
        call(env["server"].url("/m.tar.xz"), str(tmp_path / "out"))


def test_progress_reaches_the_flow_and_a_failing_callback_fails_the_attempt(env, monkeypatch, caplog):
    body = tar_xz_bytes(model_members(files={"w.bin": os.urandom(3 * MIB)}))
    url = env["server"].route("/files/m1.tar.xz", Reply(body=body))
    seen = []
    assert fetch.download_detection_model(url, progress=lambda d, t: seen.append((d, t))) == str(env["base"] / "m1")
    assert seen[-1] == (len(body), len(body))
    import shutil
    shutil.rmtree(env["base"] / "m1")

    def broken(done, total):
        raise RuntimeError("bar broke")

    assert fetch.download_url(url, progress=broken) is None
    assert messages(caplog)[-1] == "Failed to download from %s - bar broke" % url


# ---------------------------------------------------------------- disk bounds

def test_xz_bomb_stops_at_max_model_bytes(env, caplog, monkeypatch):
    monkeypatch.setattr(fetch, "MAX_MODEL_BYTES", MIB)
    bomb = tar_xz_bytes(model_members(files={"small": b"1", "big": bytes(64 * MIB)}), preset=9)
    assert len(bomb) < 64 * 1024
    url = env["server"].route("/files/m1.tar.xz", Reply(body=bomb))
    failures = []
    assert fetch.download_detection_model(url, fail_fast=True, on_failure=failures.append) is None
    assert messages(caplog)[-1] == ("Failed to extracting tarxz %s - unpacking m1/big: %d bytes would pass "
                                    "MAX_MODEL_BYTES (1048576 bytes)" % (env["base"] / "m1.tar.xz", 64 * MIB + 1))
    assert [f.kind for f in failures] == ["unsafe"]
    assert os.listdir(env["base"]) == [".m1.tar.xz.lock"]


@pytest.mark.parametrize("reply", [Reply(body=b"x" * 5000), Reply(body=b"x" * 5000, chunked=True)],
                         ids=["content-length", "chunked"])
def test_download_past_max_model_bytes_fails_unwritten(env, caplog, monkeypatch, reply):
    monkeypatch.setattr(fetch, "MAX_MODEL_BYTES", 1000)
    url = env["server"].route("/files/m1.tar.xz", reply)
    assert fetch.download_url(url) is None
    assert messages(caplog)[-1].startswith("Failed to download from %s - download: " % url)
    assert "bytes would pass MAX_MODEL_BYTES (1000 bytes)" in messages(caplog)[-1]
    assert os.listdir(env["base"]) == [".m1.tar.xz.lock"]


def test_download_that_would_fill_the_disk_fails_before_writing(env, caplog, tmp_path):
    free = os.statvfs(str(tmp_path)).f_bavail * os.statvfs(str(tmp_path)).f_frsize
    url = env["server"].route("/files/m1.tar.xz", Reply(body=b"x" * 100, content_length=free - 32 * MIB,
                                                        cut_after=100))
    assert fetch.download_url(url) is None
    assert "would leave less than the 64 MiB kept free" in messages(caplog)[-1]
    assert os.listdir(env["base"]) == [".m1.tar.xz.lock"]


@pytest.mark.parametrize("limit", [None, 10 ** 12])
def test_models_within_the_bounds_unpack(env, monkeypatch, limit):
    monkeypatch.setattr(fetch, "MAX_MODEL_BYTES", limit)
    assert fetch.download_url(serve_model(env)) == str(env["base"] / "m1")


@pytest.mark.parametrize("text, value", [
    ("", None), (None, None), ("1048576", 1048576), ("500M", 500 << 20), ("2GiB", 2 << 30), (" 7k ", 7 << 10),
    ("1.5G", ValueError), ("lots", ValueError), ("-5", ValueError),
])
def test_max_model_bytes_setting(text, value):
    from quillo_sdk.constants.variables import byte_count

    if value is ValueError:
        with pytest.raises(ValueError, match="QUILLO_MAX_MODEL_BYTES"):
            byte_count(text)
    else:
        assert byte_count(text) == value


def test_max_model_bytes_comes_from_the_environment():
    code = "from quillo_sdk.model import fetch; print(fetch.MAX_MODEL_BYTES)"
    out = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, QUILLO_MAX_MODEL_BYTES="3M"),
                         capture_output=True, text=True, check=True).stdout
    assert out.strip() == str(3 << 20)


# ---------------------------------------------------------------- models stay in their own directories

@pytest.mark.parametrize("member", [
    ("file", "other/model.tflite", b"evil"),
    ("file", "./other/new.bin", b"evil"),
    ("dir", "other"),
    ("file", "loose.bin", b"evil"),
    ("file", ".model-keys.json", b'{"key1": "other"}'),
    ("file", "m1.tar.xz", b"x"),
])
def test_archive_cannot_reach_into_another_model(env, caplog, member):
    other = env["base"] / "other"
    other.mkdir(parents=True)
    (other / "model.tflite").write_bytes(b"real")
    (env["base"] / "loose.bin").write_bytes(b"real")
    assert fetch.download_url(serve_model(env, members=model_members() + [member])) is None
    assert messages(caplog)[-1] == "Failed to extracting tarxz %s - Attempted path traversal in tar archive: %s" % (
        env["base"] / "m1.tar.xz", member[1])
    assert sorted(os.listdir(env["base"])) == [".m1.tar.xz.lock", "loose.bin", "other"]
    assert os.listdir(other) == ["model.tflite"] and (other / "model.tflite").read_bytes() == b"real"
    assert (env["base"] / "loose.bin").read_bytes() == b"real"


def test_archive_may_bring_new_top_level_entries(env):
    members = model_members() + [("file", "README", b"notes")]
    assert fetch.download_url(serve_model(env, members=members)) == str(env["base"] / "m1")
    assert (env["base"] / "README").read_bytes() == b"notes"


# ---------------------------------------------------------------- bounded unpacking

# Unpacks the archive already at argv[1]/m1.tar.xz; prints the result, the
# warnings and the peak RSS of the process (VmHWM: ru_maxrss would count the
# test process's own memory, which the child had before its exec).
UNPACKER = """
import json, logging, sys
from quillo_sdk.model import fetch
warnings = []
handler = logging.Handler()
handler.emit = lambda record: warnings.append(record.getMessage())
logging.getLogger("quillo_sdk").addHandler(handler)
fetch.BASE_MODEL_DIR = sys.argv[1]
result = fetch.download_url("http://127.0.0.1:9/m1.tar.xz")
with open("/proc/self/status") as status:
    peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) / 1024
print(json.dumps({"result": result, "warnings": warnings, "peak_mib": peak}))
"""


def unpack_in_child(base):
    done = subprocess.run([sys.executable, "-c", UNPACKER, str(base)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def record_header(records, type_=tarfile.XHDTYPE, name="././@PaxHeader"):
    """A pax header (or GNU long name record) holding ``records``."""
    return header_block(name, type_, len(records)) + records + padding(len(records))


MODEL_TAR = tar_bytes(model_members())
LONG_LINK = "././@LongLink"
PAX = "././@PaxHeader"


def huge_record(type_, size):
    """A tar.xz whose first record, before the model's members, announces ``size`` bytes: a GNU long
    name or link name of that length, or a pax header holding one comment that long."""
    if type_ in (tarfile.GNUTYPE_LONGNAME, tarfile.GNUTYPE_LONGLINK):
        name, start, end = LONG_LINK, b"", b"\0"
    else:
        name, start, end = PAX, b"%d comment=" % size, b"\n"
    return (xz_stream(header_block(name, type_, size) + start) + xz_run(size - len(start) - len(end))
            + xz_stream(end + padding(size) + MODEL_TAR))


@pytest.mark.parametrize("type_, offender", [
    (tarfile.GNUTYPE_LONGNAME, LONG_LINK),
    (tarfile.GNUTYPE_LONGLINK, LONG_LINK),
    (tarfile.XHDTYPE, PAX),
    (tarfile.XGLTYPE, PAX),
])
def test_huge_header_records_are_refused_in_bounded_memory(env, type_, offender):
    base = env["base"]
    base.mkdir()
    (base / "m1.tar.xz").write_bytes(huge_record(type_, 64 * MIB))
    out = unpack_in_child(base)
    assert out["result"] is None
    assert out["warnings"][-1].endswith(" - Attempted path traversal in tar archive: " + offender)
    # Before: 396 MiB for the long name, 268 MiB for the pax header (and the model accepted).
    assert out["peak_mib"] < 200
    assert os.listdir(base) == [".m1.tar.xz.lock"]


SPARSE_MEMBER = header_block("m1/holes", tarfile.GNUTYPE_SPARSE, 0)


@pytest.mark.parametrize("records, offender", [
    (record_header(b"n" * 4096 + b"\0", tarfile.GNUTYPE_LONGNAME, LONG_LINK), LONG_LINK),
    (record_header(pax_record("comment", b"c" * MIB)), PAX),
    (record_header(b"".join(pax_record("k%d" % i, b"") for i in range(1025))), PAX),
    (record_header(pax_record("comment", b"c")) * 2, PAX),
    (record_header(b"a\0", tarfile.GNUTYPE_LONGNAME, LONG_LINK) * 2, LONG_LINK),
    (record_header(pax_record("size", b"+12")), PAX),
    (record_header(pax_record("size", b"12"), tarfile.XGLTYPE), PAX),
    (record_header(b"12 comment\n"), PAX),
    (record_header(b"99 comment=x\n"), PAX),
    (record_header(pax_record("GNU.sparse.major", b"1") + pax_record("GNU.sparse.minor", b"0")), PAX),
    (SPARSE_MEMBER, "m1/holes"),
], ids=["long-name", "pax", "pax-records", "two-pax", "two-long-names", "pax-size-signed", "global-size",
        "pax-no-value", "pax-length", "pax-sparse", "gnu-sparse"])
def test_header_records_past_their_bounds_are_refused(env, caplog, records, offender):
    url = env["server"].route("/files/m1.tar.xz", Reply(body=xz_stream(records + MODEL_TAR)))
    failures = []
    assert fetch.download_detection_model(url, fail_fast=True, on_failure=failures.append) is None
    assert messages(caplog)[-1] == "Failed to extracting tarxz %s - Attempted path traversal in tar archive: %s" % (
        env["base"] / "m1.tar.xz", offender)
    assert [f.kind for f in failures] == ["unsafe"]
    assert os.listdir(env["base"]) == [".m1.tar.xz.lock"]


def test_records_within_their_bounds_unpack(env):
    long_name, link = "d" * 150 + "/" + "n" * 150, "l" * 200
    archives = []
    for format_, globals_ in ((tarfile.GNU_FORMAT, {}), (tarfile.PAX_FORMAT, {"comment": "c" * 600_000})):
        raw = io.BytesIO()
        with tarfile.open(fileobj=raw, mode="w", format=format_, pax_headers=globals_) as tar:
            for kind, name, target in (("dir", "m1", None), ("file", "m1/" + long_name, None),
                                       ("symlink", "m1/" + link, long_name)):
                info = tarfile.TarInfo(name)
                info.type = {"dir": tarfile.DIRTYPE, "file": tarfile.REGTYPE, "symlink": tarfile.SYMTYPE}[kind]
                info.linkname = target or ""
                info.size = 5 if kind == "file" else 0
                tar.addfile(info, io.BytesIO(b"bytes") if kind == "file" else None)
        archives.append(raw.getvalue())
    for archive in archives:
        url = env["server"].route("/files/m1.tar.xz", Reply(body=xz_stream(archive)))
        assert fetch.download_url(url) == str(env["base"] / "m1")
        assert (env["base"] / "m1" / link).read_bytes() == b"bytes"
        import shutil
        shutil.rmtree(env["base"] / "m1")


def test_pax_size_record_sizes_the_next_member(env):
    # The member's data looks like a header announcing 64 MiB; the pax size says it is data.
    data = header_block(LONG_LINK, tarfile.GNUTYPE_LONGNAME, 64 * MIB) + b"weights" * 100
    archive = (header_block("m1", tarfile.DIRTYPE, 0) + record_header(pax_record("size", b"%d" % len(data)))
               + header_block("m1/w.bin", tarfile.REGTYPE, 0) + data + padding(len(data)) + bytes(1024))
    url = env["server"].route("/files/m1.tar.xz", Reply(body=xz_stream(archive)))
    assert fetch.download_url(url) == str(env["base"] / "m1")
    assert (env["base"] / "m1" / "w.bin").read_bytes() == data


@pytest.mark.parametrize("limit, accepted", [(MIB, False), (2 * MIB, True)])
def test_header_records_count_against_max_model_bytes(env, caplog, monkeypatch, limit, accepted):
    monkeypatch.setattr(fetch, "MAX_MODEL_BYTES", limit)
    records = record_header(pax_record("comment", b"c" * 600_000))
    archive = records + tar_bytes(model_members(files={"w.bin": bytes(600_000)}))
    url = env["server"].route("/files/m1.tar.xz", Reply(body=xz_stream(archive)))
    failures = []
    result = fetch.download_detection_model(url, fail_fast=True, on_failure=failures.append)
    if accepted:
        assert result == str(env["base"] / "m1")
    else:
        assert result is None
        assert "bytes would pass MAX_MODEL_BYTES (1048576 bytes)" in messages(caplog)[-1]
        assert [f.kind for f in failures] == ["unsafe"]
        assert os.listdir(env["base"]) == [".m1.tar.xz.lock"]


def test_unpacking_stops_at_the_end_of_the_archive(env, monkeypatch):
    import lzma
    import time
    import types

    base = env["base"]
    base.mkdir()
    # One small model, then 2 GiB of zeros after the tar's end (a few hundred KiB of xz).
    (base / "m1.tar.xz").write_bytes(xz_stream(MODEL_TAR) + xz_run(2 << 30, b"\0"))
    inflated = [0]

    class Counted:
        def __init__(self, path):
            self.file = lzma.open(path)

        def read(self, size=-1):
            data = self.file.read(size)
            inflated[0] += len(data)
            return data

        def close(self):
            self.file.close()

    monkeypatch.setattr(fetch, "lzma", types.SimpleNamespace(open=Counted))
    started = time.monotonic()
    assert fetch.download_url(env["server"].url("/files/m1.tar.xz")) == str(base / "m1")
    assert time.monotonic() - started < 10  # was 11 s (36 s for 8 GiB)
    assert inflated[0] < 8 * MIB
    assert sorted(os.listdir(base)) == [".m1.tar.xz.lock", "m1"]


# ---------------------------------------------------------------- nothing read back from disk is trusted

@pytest.mark.parametrize("entry", ["/etc", "../x", ".", "", "..", "m1/..", "m1/", ".m1.unpack-abcdef", "link",
                                   "a\0b", 5, None])
def test_offline_boot_takes_only_a_model_directory_from_the_record(env, backend, monkeypatch, caplog, entry):
    base = env["base"]
    assert fetch.download_detection_model("key1") == str(base / "m1")
    (base.parent / "x").mkdir()
    (base / ".m1.unpack-abcdef").mkdir()
    (base / "link").symlink_to(base.parent / "x")
    (base / ".model-keys.json").write_text(json.dumps({"key1": entry}))
    backend.close()
    monkeypatch.setattr(fetch, "DOWNLOAD_MODEL_TIMEOUT", 0.5)
    assert fetch.download_detection_model("key1") is None
    assert not any(m.startswith("Backend unreachable") for m in messages(caplog))


def test_oversized_key_record_is_not_read(env, backend, monkeypatch):
    assert fetch.download_detection_model("key1") == str(env["base"] / "m1")
    (env["base"] / ".model-keys.json").write_text(json.dumps({"key1": "m1"}) + " " * (2 * MIB))
    backend.close()
    monkeypatch.setattr(fetch, "DOWNLOAD_MODEL_TIMEOUT", 0.5)
    assert fetch.download_detection_model("key1") is None


def test_resume_record_is_not_written_through_a_planted_link(env, tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("precious")
    (tmp_path / ".out.partial.meta.new").symlink_to(victim)
    url = env["server"].route("/m.tar.xz", Resource(BODY, cuts=[CUT]))
    with pytest.raises(Exception):
        fetch.download_file(url, str(tmp_path / "out"))
    assert victim.read_text() == "precious"
    assert fetch.download_file(url, str(tmp_path / "out")) is True
    assert (tmp_path / "out").read_bytes() == BODY
    assert env["server"].hits()[-1].headers["range"] == "bytes=%d-" % CUT


def test_lock_is_not_taken_through_a_planted_link(env, tmp_path):
    env["base"].mkdir()
    made = tmp_path / "made-through-the-link"
    (env["base"] / ".m1.tar.xz.lock").symlink_to(made)
    assert fetch.download_url(serve_model(env)) is None
    assert not made.exists()


class RangedAnswer(Resource):
    """A Resource whose answers to ranged requests are refused with ``status``, or carry ``extra``
    bytes past what their Content-Range says."""

    status = None
    extra = b""

    def answer(self, headers):
        reply = super().answer(headers)
        if "range" in headers and self.status:
            return Reply(self.status, b"no")
        if reply.status == 206:
            reply.body += self.extra
        return reply


@pytest.mark.parametrize("status, extra", [(400, b""), (403, b""), (500, b""), (None, b"junk" * 1000)],
                         ids=["400", "403", "500", "206-too-long"])
def test_resume_that_cannot_succeed_starts_over_next_time(env, tmp_path, caplog, status, extra):
    resource = RangedAnswer(BODY, cuts=[CUT])
    url = env["server"].route("/m.tar.xz", resource)
    target = tmp_path / "out"
    with pytest.raises(Exception):
        fetch.download_file(url, str(target))
    resource.status, resource.extra = status, extra
    if status:
        assert fetch.download_file(url, str(target)) is False
        assert messages(caplog)[-1] == "failed downloading status code: %d" % status
    else:
        with pytest.raises(OSError, match="^download longer than announced: more than %d bytes$" % len(BODY)):
            fetch.download_file(url, str(target))
    assert not target.exists() and leftovers(tmp_path) == []
    resource.status = None
    assert fetch.download_file(url, str(target)) is True
    assert target.read_bytes() == BODY
    assert "range" not in env["server"].hits()[-1].headers


@pytest.mark.parametrize("validator", ['"v1\r"', '"%s"' % ("x" * 1100), '"v\x01"'])
def test_resume_record_that_cannot_be_sent_starts_over(env, tmp_path, validator):
    url = env["server"].route("/m.tar.xz", Resource(BODY))
    (tmp_path / ".out.partial").write_bytes(BODY[:CUT])
    (tmp_path / ".out.partial.meta").write_text("quillo partial download 1\n%d\n%s\n" % (len(BODY), validator))
    assert fetch.download_file(url, str(tmp_path / "out")) is True
    assert (tmp_path / "out").read_bytes() == BODY
    seen = env["server"].hits()[-1].headers
    assert "range" not in seen and "if-range" not in seen
    assert leftovers(tmp_path) == []


# ---------------------------------------------------------------- archive digest

def sha256_of(data):
    import hashlib

    return hashlib.sha256(data).hexdigest()


ARCHIVE = tar_xz_bytes(model_members(files={"w.bin": os.urandom(2 * MIB)}))
WRONG = "0" * 64


@pytest.mark.parametrize("answer, expected", [
    ({"url": "https://x/m.tar.xz?sig=1", "sha256": "AB" * 32}, "https://x/m.tar.xz?sig=1#sha256=" + "ab" * 32),
    ({"url": "https://x/m.tar.xz#part", "sha256": "ab" * 32}, "https://x/m.tar.xz#part&sha256=" + "ab" * 32),
    ({"url": "https://x/m.tar.xz", "sha256": None}, "https://x/m.tar.xz"),
    ({"url": None, "sha256": "ab" * 32}, None),
])
def test_model_url_carries_the_digest_the_backend_names(env, answer, expected):
    env["server"].route("/api/models/k/url", url_reply(answer))
    assert fetch.get_model_url("k") == expected


@pytest.mark.parametrize("digest", ["ab" * 31, "xy" * 32, 5])
def test_malformed_digest_from_the_backend_is_a_failure(env, caplog, digest):
    env["server"].route("/api/models/k/url", url_reply({"url": "https://x/m.tar.xz", "sha256": digest}))
    assert fetch.get_model_url("k") is None
    assert messages(caplog)[-1].startswith("failed to get the model url sha256 must be 64 hex digits")


@pytest.mark.parametrize("by_key", [True, False])
def test_named_digest_is_checked_and_never_sent(env, by_key):
    server = env["server"]
    url = server.route("/files/m1.tar.xz", Reply(body=ARCHIVE)) + "?sig=1"
    server.route("/api/models/key1/url", url_reply({"url": url, "sha256": sha256_of(ARCHIVE)}))
    model_id = "key1" if by_key else url + "#sha256=" + sha256_of(ARCHIVE)
    assert fetch.download_detection_model(model_id) == str(env["base"] / "m1")
    assert (env["base"] / "m1" / "w.bin").stat().st_size == 2 * MIB
    assert server.hits("/files/m1.tar.xz")[0].path == "/files/m1.tar.xz?sig=1"


def test_archive_unlike_its_digest_is_refused(env, caplog):
    server = env["server"]
    server.route("/api/models/key1/url", url_reply({"url": server.url("/files/m1.tar.xz"), "sha256": WRONG}))
    server.route("/files/m1.tar.xz", Reply(body=ARCHIVE))
    failures = []
    assert fetch.download_detection_model("key1", fail_fast=True, on_failure=failures.append) is None
    assert [(f.kind, f.file) for f in failures] == [("integrity", str(env["base"] / "m1.tar.xz"))]
    assert messages(caplog)[-1] == "Failed to download from %s#sha256=%s - sha256 mismatch: expected %s, got %s" % (
        server.url("/files/m1.tar.xz"), WRONG, WRONG, sha256_of(ARCHIVE))
    assert os.listdir(env["base"]) == [".m1.tar.xz.lock"]


@pytest.mark.parametrize("right", [True, False])
def test_resumed_download_is_hashed_whole(env, tmp_path, right):
    resource = Resource(ARCHIVE, cuts=[len(ARCHIVE) // 2])
    url = env["server"].route("/m.tar.xz", resource) + "#sha256=" + (sha256_of(ARCHIVE) if right else WRONG)
    target = tmp_path / "out"
    with pytest.raises(Exception):
        fetch.download_file(url, str(target))
    if right:
        assert fetch.download_file(url, str(target)) is True
        assert target.read_bytes() == ARCHIVE
    else:
        with pytest.raises(OSError, match="^sha256 mismatch: expected %s, got %s$" % (WRONG, sha256_of(ARCHIVE))):
            fetch.download_file(url, str(target))
        assert not target.exists()
    assert env["server"].hits()[-1].headers["range"] == "bytes=%d-" % (len(ARCHIVE) // 2)
    assert resource.sent == len(ARCHIVE)
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("right", [True, False])
def test_archive_on_disk_is_checked_before_unpacking(env, caplog, right):
    env["base"].mkdir()
    (env["base"] / "m1.tar.xz").write_bytes(ARCHIVE)
    url = env["server"].url("/files/m1.tar.xz") + "#sha256=" + (sha256_of(ARCHIVE) if right else WRONG)
    if right:
        assert fetch.download_url(url) == str(env["base"] / "m1")
    else:
        assert fetch.download_url(url) is None
        assert messages(caplog)[-1] == "Failed to download from %s - sha256 mismatch: expected %s, got %s" % (
            url, WRONG, sha256_of(ARCHIVE))
        assert os.listdir(env["base"]) == [".m1.tar.xz.lock"]
    assert env["server"].hits() == []


@pytest.mark.parametrize("fragment", ["#sha256=abc", "#sha256=%s&sha256=%s" % ("a" * 64, "b" * 64)])
def test_malformed_digest_in_the_url_is_a_failure(env, caplog, fragment):
    url = env["server"].route("/files/m1.tar.xz", Reply(body=ARCHIVE)) + fragment
    assert fetch.download_url(url) is None
    assert messages(caplog)[-1].startswith("Failed to download from %s - the " % url)
    assert env["server"].hits() == []
