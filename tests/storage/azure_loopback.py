"""A loopback stand-in of Azure Blob Storage and Azure Files on 127.0.0.1.

It answers the REST calls that the Azure client libraries make for the backends (listing,
upload, ranged download, batch delete of blobs; properties, create, list and delete of share
directories; create, range upload, ranged download and delete of files) the way the service
does, including its error codes, so a wrong or missing call fails. Pages are kept small so
the clients must follow continuation markers.
"""
import email.utils
import hashlib
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit
from xml.sax.saxutils import escape

import pytest

ACCOUNT = "acct"
PAGE = 3
MAX_BATCH = 256
LAST_MODIFIED = email.utils.formatdate(0, usegmt=True)
ISO_TIME = "2024-01-01T00:00:00.0000000Z"


class ServiceError(Exception):
    def __init__(self, status, code, message=""):
        super().__init__(code)
        self.status, self.code, self.message = status, code, message or code


def etag(data):
    return '"0x' + hashlib.md5(bytes(data)).hexdigest()[:16].upper() + '"'


class BlobStore:
    """Containers of blobs: name -> bytes."""

    def __init__(self, containers=("c",)):
        self.containers = {c: {} for c in containers}
        self.requests = []

    def container(self, name):
        if name not in self.containers:
            raise ServiceError(404, "ContainerNotFound", "The specified container does not exist.")
        return self.containers[name]


class ShareStore:
    """Shares of directories (a set of paths, "" the root) and files (path -> bytearray)."""

    def __init__(self, shares=("s",)):
        self.shares = {s: {"dirs": {""}, "files": {}} for s in shares}
        self.requests = []

    def share(self, name):
        if name not in self.shares:
            raise ServiceError(404, "ShareNotFound", "The specified share does not exist.")
        return self.shares[name]


def xml_error(code, message):
    return (f'<?xml version="1.0" encoding="utf-8"?><Error><Code>{code}</Code>'
            f"<Message>{escape(message)}</Message></Error>").encode()


def byte_range(headers, size):
    """(start, end inclusive) of the requested range, or None for the whole content."""
    text = headers.get("x-ms-range") or headers.get("Range")
    if not text:
        return None
    start, _, end = text.split("=", 1)[1].partition("-")
    start = int(start)
    end = min(int(end), size - 1) if end else size - 1
    if start >= size:
        raise ServiceError(416, "InvalidRange", "The range specified is invalid for the current size "
                                                "of the resource.")
    return start, end


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    store = None  # set per server

    def log_message(self, *args):
        pass

    # ---- plumbing
    def _dispatch(self):
        parts = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        segments = [unquote(p) for p in parts.path.split("/")]
        try:
            if len(segments) < 3 or segments[1] != ACCOUNT:
                raise ServiceError(400, "InvalidUri", f"Unexpected path {parts.path}")
            signed = self.headers.get("Authorization", "").startswith(f"SharedKey {ACCOUNT}:")
            if not signed and "sig" not in query:
                raise ServiceError(403, "AuthenticationFailed", "Neither a shared key nor a SAS.")
            if not self.headers.get("x-ms-version") or not self.headers.get("x-ms-date"):
                raise ServiceError(400, "MissingRequiredHeader", "x-ms-version and x-ms-date")
            top, name = segments[2], "/".join(segments[3:])
            self.store.requests.append((self.command, top, name, query.get("comp"),
                                        query.get("restype")))
            status, headers, payload = self.serve(top, name, query, body)
        except ServiceError as e:
            payload = b"" if self.command == "HEAD" else xml_error(e.code, e.message)
            status, headers = e.status, {"x-ms-error-code": e.code, "Content-Type": "application/xml"}
        self.send_response(status)
        headers.setdefault("x-ms-request-id", str(uuid.uuid4()))
        headers.setdefault("x-ms-version", self.headers.get("x-ms-version", ""))
        headers.setdefault("Date", email.utils.formatdate(usegmt=True))
        if "Content-Length" not in headers:
            headers["Content-Length"] = str(len(payload))
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_PUT = do_HEAD = do_DELETE = do_POST = _dispatch

    def serve(self, top, name, query, body):
        raise NotImplementedError

    def listing(self, query, entries, head, extra=""):
        """One page of `entries` (sorted (kind, name, xml)) after the query's marker."""
        marker = query.get("marker") or ""
        size = min(int(query.get("maxresults") or PAGE), PAGE)
        rest = [e for e in entries if e[1] > marker] if marker else entries
        page, more = rest[:size], rest[size:]
        next_marker = page[-1][1] if more else ""
        tag = self.entries_tag
        xml = (f'<?xml version="1.0" encoding="utf-8"?><EnumerationResults '
               f'ServiceEndpoint="http://{self.headers["Host"]}/{ACCOUNT}/" {head}>'
               f"{extra}<Marker>{escape(marker)}</Marker><MaxResults>{size}</MaxResults>"
               f"<{tag}>" + "".join(e[2] for e in page) + f"</{tag}>"
               f"<NextMarker>{escape(next_marker)}</NextMarker></EnumerationResults>")
        return 200, {"Content-Type": "application/xml"}, xml.encode()

    def content(self, data, extra):
        """A ranged or whole download of `data`."""
        rng = byte_range(self.headers, len(data))
        headers = {"Content-Type": "application/octet-stream", "ETag": etag(data),
                   "Last-Modified": LAST_MODIFIED, "Accept-Ranges": "bytes", **extra}
        if rng is None:
            return 200, headers, bytes(data)
        start, end = rng
        headers["Content-Range"] = f"bytes {start}-{end}/{len(data)}"
        return 206, headers, bytes(data[start:end + 1])


class BlobHandler(Handler):
    entries_tag = "Blobs"

    def serve(self, container, name, query, body):
        blobs = self.store.container(container)
        comp, restype = query.get("comp"), query.get("restype")
        if not name and restype == "container" and comp == "list" and self.command == "GET":
            prefix = query.get("prefix", "")
            entries = [("blob", n, f"<Blob><Name>{escape(n)}</Name><Properties>"
                                   f"<Content-Length>{len(d)}</Content-Length></Properties></Blob>")
                       for n, d in sorted(blobs.items()) if n.startswith(prefix)]
            return self.listing(query, entries, f'ContainerName="{escape(container)}"',
                                f"<Prefix>{escape(prefix)}</Prefix>")
        if not name and restype == "container" and comp == "batch" and self.command == "POST":
            return self.batch(container, blobs, body)
        if not name or comp or restype:
            raise ServiceError(400, "UnsupportedQueryParameter", f"{self.command} {query}")
        if self.command == "PUT":
            if self.headers.get("x-ms-blob-type") != "BlockBlob":
                raise ServiceError(400, "MissingRequiredHeader", "x-ms-blob-type")
            if self.headers.get("If-None-Match") == "*" and name in blobs:
                raise ServiceError(409, "BlobAlreadyExists", "The specified blob already exists.")
            blobs[name] = bytes(body)
            return 201, {"ETag": etag(body), "Last-Modified": LAST_MODIFIED,
                         "x-ms-request-server-encrypted": "true"}, b""
        if name not in blobs:
            raise ServiceError(404, "BlobNotFound", "The specified blob does not exist.")
        if self.command in ("GET", "HEAD"):
            data = blobs[name]
            if self.command == "HEAD":
                return 200, {"Content-Length": str(len(data)), "ETag": etag(data),
                             "Last-Modified": LAST_MODIFIED, "x-ms-blob-type": "BlockBlob"}, b""
            return self.content(data, {"x-ms-blob-type": "BlockBlob",
                                       "x-ms-creation-time": LAST_MODIFIED})
        if self.command == "DELETE":
            del blobs[name]
            return 202, {"x-ms-delete-type-permanent": "true"}, b""
        raise ServiceError(405, "UnsupportedHttpVerb", self.command)

    def batch(self, container, blobs, body):
        boundary = self.headers["Content-Type"].split("boundary=", 1)[1].strip()
        parts = [p for p in body.split(b"--" + boundary.encode()) if p.strip(b"\r\n-")]
        if len(parts) > MAX_BATCH:
            raise ServiceError(400, "ExceedsMaxBatchRequestCount",
                               f"The batch operation request count exceeds {MAX_BATCH}.")
        out_boundary = "batchresponse_" + uuid.uuid4().hex
        out = []
        for i, part in enumerate(parts):
            inner = part.split(b"\r\n\r\n", 1)[1]
            request_line = inner.split(b"\r\n", 1)[0].decode()
            method, target, _ = request_line.split(" ")
            segments = [unquote(p) for p in urlsplit(target).path.split("/")]
            blob = "/".join(segments[3:])
            if method != "DELETE" or segments[1:3] != [ACCOUNT, container] or not blob:
                status, reason, extra = 400, "Bad Request", "x-ms-error-code: InvalidInput\r\n"
            elif blob not in blobs:
                status, reason, extra = 404, "The specified blob does not exist.", \
                    "x-ms-error-code: BlobNotFound\r\n"
            else:
                del blobs[blob]
                status, reason, extra = 202, "Accepted", "x-ms-delete-type-permanent: true\r\n"
            self.store.requests.append(("BATCH " + method, container, blob, None, None))
            out.append(f"--{out_boundary}\r\nContent-Type: application/http\r\nContent-ID: {i}\r\n\r\n"
                       f"HTTP/1.1 {status} {reason}\r\n{extra}x-ms-request-id: {uuid.uuid4()}\r\n"
                       f"x-ms-version: 2021-08-06\r\nContent-Length: 0\r\n\r\n")
        payload = ("".join(out) + f"--{out_boundary}--\r\n").encode()
        return 202, {"Content-Type": f"multipart/mixed; boundary={out_boundary}"}, payload


FILE_HEADERS = {"x-ms-file-attributes": "Archive", "x-ms-file-creation-time": ISO_TIME,
                "x-ms-file-last-write-time": ISO_TIME, "x-ms-file-change-time": ISO_TIME,
                "x-ms-file-permission-key": "1", "x-ms-file-id": "1", "x-ms-file-parent-id": "0",
                "x-ms-server-encrypted": "true", "Last-Modified": LAST_MODIFIED}


class FileHandler(Handler):
    entries_tag = "Entries"

    def serve(self, share_name, path, query, body):
        share = self.store.share(share_name)
        dirs, files = share["dirs"], share["files"]
        comp, restype = query.get("comp"), query.get("restype")
        path = path.rstrip("/")
        parent = path.rpartition("/")[0]
        if restype == "directory":
            return self.directory(share_name, dirs, files, path, parent, comp, query)
        if restype or (comp and comp != "range") or not path:
            raise ServiceError(400, "UnsupportedQueryParameter", f"{self.command} {query}")
        if comp == "range":
            if self.command != "PUT" or path not in files:
                raise ServiceError(404, "ResourceNotFound", "The specified resource does not exist.")
            start, end = (int(x) for x in self.headers["x-ms-range"].split("=", 1)[1].split("-"))
            data = files[path]
            if end >= len(data) or end - start + 1 != len(body) and \
                    self.headers.get("x-ms-write") == "update":
                raise ServiceError(416, "InvalidRange", "The range specified is invalid.")
            data[start:end + 1] = body if self.headers.get("x-ms-write") == "update" \
                else bytes(end - start + 1)
            return 201, {"ETag": etag(data), **FILE_HEADERS}, b""
        if self.command == "PUT":
            if self.headers.get("x-ms-type") != "file" or "x-ms-content-length" not in self.headers:
                raise ServiceError(400, "MissingRequiredHeader", "x-ms-type, x-ms-content-length")
            if parent not in dirs:
                raise ServiceError(404, "ParentNotFound", "The specified parent path does not exist.")
            if path in dirs:
                raise ServiceError(409, "ResourceTypeMismatch", "The resource is a directory.")
            files[path] = bytearray(int(self.headers["x-ms-content-length"]))
            return 201, {"ETag": etag(b""), **FILE_HEADERS}, b""
        if path not in files:
            raise ServiceError(404, "ResourceNotFound", "The specified resource does not exist.")
        if self.command == "HEAD":
            data = files[path]
            return 200, {"Content-Length": str(len(data)), "ETag": etag(data), "x-ms-type": "File",
                         **FILE_HEADERS}, b""
        if self.command == "GET":
            return self.content(files[path], {"x-ms-type": "File", **FILE_HEADERS})
        if self.command == "DELETE":
            del files[path]
            return 202, {}, b""
        raise ServiceError(405, "UnsupportedHttpVerb", self.command)

    def directory(self, share_name, dirs, files, path, parent, comp, query):
        if comp == "list" and self.command == "GET":
            if path not in dirs:
                raise ServiceError(404, "ResourceNotFound", "The specified resource does not exist.")
            inside = f"{path}/" if path else ""
            props = f"<Properties><Last-Modified>{LAST_MODIFIED}</Last-Modified>" \
                    f"<Etag>{etag(b'')}</Etag>"
            entries = [("dir", d[len(inside):], f"<Directory><Name>{escape(d[len(inside):])}</Name>"
                                                f"{props}</Properties></Directory>")
                       for d in dirs if d and d.startswith(inside) and "/" not in d[len(inside):]]
            entries += [("file", f[len(inside):], f"<File><Name>{escape(f[len(inside):])}</Name>"
                                                  f"{props}<Content-Length>{len(data)}"
                                                  "</Content-Length></Properties></File>")
                        for f, data in files.items()
                        if f.startswith(inside) and "/" not in f[len(inside):]]
            head = f'ShareName="{escape(share_name)}" DirectoryPath="{escape(path)}"'
            return self.listing(query, sorted(entries, key=lambda e: e[1]), head)
        if comp:
            raise ServiceError(400, "UnsupportedQueryParameter", f"{self.command} {query}")
        if self.command in ("GET", "HEAD"):
            if path not in dirs:
                raise ServiceError(404, "ResourceNotFound", "The specified resource does not exist.")
            return 200, {"ETag": etag(b""), **FILE_HEADERS}, b""
        if self.command == "PUT":
            if path in dirs or path in files:
                raise ServiceError(409, "ResourceAlreadyExists",
                                   "The specified resource already exists.")
            if parent not in dirs:
                raise ServiceError(404, "ParentNotFound", "The specified parent path does not exist.")
            dirs.add(path)
            return 201, {"ETag": etag(b""), **FILE_HEADERS}, b""
        if self.command == "DELETE":
            if path not in dirs or not path:
                raise ServiceError(404, "ResourceNotFound", "The specified resource does not exist.")
            inside = f"{path}/"
            if any(d.startswith(inside) for d in dirs) or any(f.startswith(inside) for f in files):
                raise ServiceError(409, "DirectoryNotEmpty", "The specified directory is not empty.")
            dirs.remove(path)
            return 202, {}, b""
        raise ServiceError(405, "UnsupportedHttpVerb", self.command)


class Loopback:
    """One service stand-in on a free port of 127.0.0.1, served from a daemon thread."""

    def __init__(self, handler_cls, store):
        handler = type(handler_cls.__name__, (handler_cls,), {"store": store})
        self.store = store
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.endpoint = store.endpoint = f"http://127.0.0.1:{self.server.server_address[1]}/{ACCOUNT}"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.01,), daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


def check_root_refuses_files(st, root, tmp_path, what):
    """Reading or writing a file at the root of a container or share, with or without its
    trailing "/", is refused with a ValueError naming the root ("the container c", ...)."""
    local = tmp_path / "upload.bin"
    local.write_bytes(b"z")
    for call in (lambda p: st.dump_bytes(b"x", p), lambda p: st.read_bytes(p),
                 lambda p: st.local_to_storage(local, p)):
        for path in (root, f"{root}/"):
            with pytest.raises(ValueError, match=f"^Path {path} names the {what} itself, not a "):
                call(path)
