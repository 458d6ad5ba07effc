"""A small stand-in of the agent host's three local data tools over Python's
sqlite3, for end-to-end tests of the business-data roads.

The database is one file in the test's workspace. Every imported dataset
gets a table behind the view the bundle names (local_<id>) with the
bundle's catalog columns, and the host keeps what it imported in two
bookkeeping tables: the current snapshot of each dataset and its coverage
segments. Values only ever reach SQLite as bound parameters; identifiers
are quoted. Queries run on a read-only connection, one statement each.

The tools take the program's `next` actions as they stand (`call`), so a
test never rebuilds their arguments."""

import contextlib
import datetime
import hashlib
import json
import pathlib
import re
import sqlite3
import time
import uuid

COVERAGE_SCHEMA = "local-data-coverage-check/v1"
QUERY_KEYS = {"request_path", "sql", "question", "max_rows", "mode"}
SQL_TYPES = {"integer": "INTEGER", "real": "REAL", "text": "TEXT", "json": "TEXT"}
VIEW_NAME = re.compile(r"\blocal_([a-z0-9_]+)\b")


class HostToolError(Exception):
    """A tool call the host refuses; the workflow never retries it."""


def quote_ident(name):
    return '"' + str(name).replace('"', '""') + '"'


def day(text):
    return datetime.date.fromisoformat(text)


def instant(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def ranges_of(days):
    """Consecutive days folded into half-open {start, end_exclusive} ranges."""
    out = []
    for d in days:
        if out and out[-1][1] == d:
            out[-1][1] = d + datetime.timedelta(days=1)
        else:
            out.append([d, d + datetime.timedelta(days=1)])
    return [{"start": str(a), "end_exclusive": str(b)} for a, b in out]


def cell(value, column_type):
    """A bundle value as the bound parameter of its column."""
    if value is None:
        return None
    if column_type == "json" or isinstance(value, (dict, list)):
        return value if isinstance(value, str) else json.dumps(value, ensure_ascii=False, sort_keys=True)
    if isinstance(value, bool):
        return int(value)
    return value


class LocalDataHost:
    def __init__(self, workspace, db_name=".host/local-data.sqlite"):
        self.workspace = pathlib.Path(workspace)
        self.db_path = self.workspace / db_name
        self.db_path.parent.mkdir(parents=True, exist_ok=True)
        self.imports = 0
        with self._writer() as db:
            db.executescript(
                "CREATE TABLE IF NOT EXISTS host_datasets (dataset TEXT PRIMARY KEY, namespace TEXT NOT NULL,"
                " snapshot_id TEXT NOT NULL, view TEXT NOT NULL);"
                "CREATE TABLE IF NOT EXISTS host_segments (dataset TEXT NOT NULL, start TEXT NOT NULL,"
                " end_exclusive TEXT NOT NULL, complete INTEGER NOT NULL, fetched_at TEXT NOT NULL,"
                " row_count INTEGER NOT NULL);")

    # --- plumbing ----------------------------------------------------------

    @contextlib.contextmanager
    def _writer(self):
        db = sqlite3.connect(self.db_path)
        try:
            with db:  # one transaction: committed, or rolled back on failure
                yield db
        finally:
            db.close()

    def path(self, relative):
        """A workspace-relative path the program printed, checked to stay inside."""
        rel = pathlib.PurePosixPath(relative)
        if rel.is_absolute() or ".." in rel.parts:
            raise HostToolError(f"path is not workspace-relative: {relative}")
        return self.workspace / rel

    def _read(self, relative):
        return json.loads(self.path(relative).read_text(encoding="utf-8"))

    def call(self, action, save_as=None):
        """Runs a printed next action unchanged; a query result is saved at
        the workspace-relative `save_as`."""
        if action.get("kind") != "builtin_tool":
            raise HostToolError(f"not a host tool action: {action}")
        name, arguments = action["name"], action["arguments"]
        if name == "local_data_check_coverage":
            assert set(arguments) == {"request_path"}, arguments
            return self.check_coverage(arguments["request_path"])
        if name == "local_data_import":
            assert set(arguments) == {"bundle_path"}, arguments
            return self.import_bundle(arguments["bundle_path"])
        if name == "local_data_query":
            result = self.query(arguments)
            if save_as is not None:
                target = self.path(save_as)
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_text(json.dumps(result, ensure_ascii=False), encoding="utf-8")
            return result
        raise HostToolError(f"unknown host tool {name}")

    # --- local_data_import ---------------------------------------------------

    def import_bundle(self, bundle_path):
        bundle = self._read(bundle_path)
        if bundle.get("version") != 2:
            raise HostToolError(f"unsupported bundle version {bundle.get('version')!r}")
        self.imports += 1
        summary = {}
        with self._writer() as db:
            for table in bundle["datasets"]:
                rows = self._read(table["rowsPath"])
                summary[table["id"]] = self._apply(db, bundle["namespace"], table, rows)
        return {"imported": summary}

    def _apply(self, db, namespace, table, rows):
        dataset, view = table["id"], table["view"]
        if view != "local_" + dataset:
            raise HostToolError(f"dataset {dataset} names view {view}")
        columns = [(c["name"], c.get("type", "text")) for c in table["columns"]]
        names = [n for n, _ in columns]
        store = "t_" + dataset
        decl = ", ".join(f"{quote_ident(n)} {SQL_TYPES.get(t, 'TEXT')}" for n, t in columns)
        db.execute(f"CREATE TABLE IF NOT EXISTS {quote_ident(store)} ({decl})")
        db.execute(f"CREATE VIEW IF NOT EXISTS {quote_ident(view)} AS SELECT * FROM {quote_ident(store)}")

        segments = table["coverage"]["segments"]
        mode, keys, part = table["applyMode"], table["businessKeys"], table.get("partitionField") or ""
        if mode == "replace_snapshot" or (mode == "replace_range" and not part):
            db.execute(f"DELETE FROM {quote_ident(store)}")
            db.execute("DELETE FROM host_segments WHERE dataset = ?", (dataset,))
        elif mode == "replace_range":
            for s in segments:
                db.execute(f"DELETE FROM {quote_ident(store)} WHERE {quote_ident(part)} >= ? "
                           f"AND {quote_ident(part)} < ?", (s["start"], s["endExclusive"]))
        elif mode != "merge_upsert":
            raise HostToolError(f"dataset {dataset} has unknown apply mode {mode}")

        types = dict(columns)
        key_match = " AND ".join(f"{quote_ident(k)} IS ?" for k in keys)
        insert = (f"INSERT INTO {quote_ident(store)} ({', '.join(map(quote_ident, names))}) "
                  f"VALUES ({', '.join('?' for _ in names)})")
        for row in rows:
            if keys:
                # The last row of a business key wins, within and across imports.
                db.execute(f"DELETE FROM {quote_ident(store)} WHERE {key_match}",
                           [cell(row.get(k), types.get(k, "text")) for k in keys])
            db.execute(insert, [cell(row.get(n), types[n]) for n in names])

        for s in segments:
            db.execute("INSERT INTO host_segments VALUES (?, ?, ?, ?, ?, ?)",
                       (dataset, s["start"], s["endExclusive"], int(bool(s.get("complete"))),
                        s.get("fetchedAt") or "", int(s.get("rowCount") or 0)))
        snapshot = f"snap-{dataset}-{self.imports}-{uuid.uuid4().hex[:8]}"
        db.execute("INSERT OR REPLACE INTO host_datasets VALUES (?, ?, ?, ?)", (dataset, namespace, snapshot, view))
        return len(rows)

    # --- local_data_check_coverage -------------------------------------------

    def check_coverage(self, request_path):
        request = self._read(request_path)
        assert request["schema"] == "local-data-coverage-request/v1", request
        with self._writer() as db:
            known = {d: (ns, snap) for d, ns, snap in db.execute(
                "SELECT dataset, namespace, snapshot_id FROM host_datasets")}
            segments = {}
            for d, start, end, complete, fetched, _ in db.execute("SELECT * FROM host_segments"):
                segments.setdefault(d, []).append((day(start), day(end), bool(complete), fetched))
        datasets = [self._dataset_coverage(need, request["namespace"], known, segments)
                    for need in request["requirements"]]
        result = {"schema": COVERAGE_SCHEMA, "request_id": request["request_id"],
                  "namespace": request["namespace"], "ready": all(d["ready"] for d in datasets),
                  "datasets": datasets}
        target = self.path(request["output_path"])
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(json.dumps(result, ensure_ascii=False, indent=2), encoding="utf-8")
        return result

    @staticmethod
    def _dataset_coverage(need, namespace, known, segments):
        dataset = need["dataset"]
        namespace_ok = dataset in known and known[dataset][0] == namespace
        own = segments.get(dataset, []) if namespace_ok else []
        fresh_after = instant(need["fresh_after"]) if need.get("fresh_after") else None
        fresh = (day(need["fresh_start"]), day(need["fresh_end_exclusive"])) if fresh_after else None
        covered, missing, stale, incomplete = [], [], [], []
        d, end = day(need["start"]), day(need["end_exclusive"])
        while d < end:
            over = [s for s in own if s[0] <= d < s[1]]
            done = [s for s in over if s[2]]
            if not over:
                missing.append(d)
            elif not done:
                incomplete.append(d)
            elif fresh and fresh[0] <= d < fresh[1] and not any(
                    s[3] and instant(s[3]) >= fresh_after for s in done):
                stale.append(d)
            else:
                covered.append(d)
            d += datetime.timedelta(days=1)
        entry = {"dataset": dataset, "snapshot_id": known[dataset][1] if namespace_ok else "",
                 "covered": ranges_of(covered), "missing": ranges_of(missing),
                 "stale": ranges_of(stale), "incomplete": ranges_of(incomplete)}
        entry["ready"] = namespace_ok and not (missing or stale or incomplete)
        return entry

    # --- local_data_query ----------------------------------------------------

    def query(self, arguments):
        if set(arguments) != QUERY_KEYS:
            raise HostToolError(f"local_data_query takes exactly {sorted(QUERY_KEYS)}: {sorted(arguments)}")
        if arguments["mode"] != "json":
            raise HostToolError("local_data_query supports mode json only")
        max_rows = arguments["max_rows"]
        if not isinstance(max_rows, int) or isinstance(max_rows, bool) or max_rows < 1:
            raise HostToolError(f"max_rows must be a positive integer: {max_rows!r}")
        request = self._read(arguments["request_path"])
        started = time.monotonic()
        db = sqlite3.connect(f"file:{self.db_path}?mode=ro", uri=True)
        try:
            db.execute("PRAGMA query_only = ON")
            snapshots = dict(db.execute("SELECT view, snapshot_id FROM host_datasets"))
            try:
                # sqlite3 refuses a second statement in the text.
                cursor = db.execute(arguments["sql"])
                fetched = cursor.fetchmany(max_rows + 1)
            except (sqlite3.Error, sqlite3.Warning) as e:
                raise HostToolError(f"local_data_query failed: {e}") from e
            names = [c[0] for c in cursor.description or []]
        finally:
            db.close()
        truncated = len(fetched) > max_rows
        rows = [dict(zip(names, values)) for values in fetched[:max_rows]]
        columns = names if rows else []
        read = sorted({snapshots[v] for v in ("local_" + m for m in VIEW_NAME.findall(arguments["sql"]))
                       if v in snapshots})
        digest = hashlib.sha256(json.dumps({"columns": columns, "rows": rows}, sort_keys=True,
                                           ensure_ascii=False).encode()).hexdigest()
        return {"namespace": request["namespace"], "columns": columns, "rows": rows, "rowCount": len(rows),
                "truncated": truncated,
                "evidence": {"id": "q-" + uuid.uuid4().hex, "resultHash": digest, "snapshotIds": read,
                             "durationMs": int((time.monotonic() - started) * 1000)}}

    # --- for tests -----------------------------------------------------------

    def dump(self):
        """The whole database as SQL text, to show that nothing changed."""
        db = sqlite3.connect(f"file:{self.db_path}?mode=ro", uri=True)
        try:
            return "\n".join(db.iterdump())
        finally:
            db.close()

    def insert(self, dataset, rows):
        """Adds fixture rows to an imported dataset (bound parameters only)."""
        with self._writer() as db:
            names = [r[1] for r in db.execute(f"PRAGMA table_info({quote_ident('t_' + dataset)})")]
            assert names, f"dataset {dataset} is not imported"
            insert = (f"INSERT INTO {quote_ident('t_' + dataset)} ({', '.join(map(quote_ident, names))}) "
                      f"VALUES ({', '.join('?' for _ in names)})")
            for row in rows:
                unknown = set(row) - set(names)
                assert not unknown, f"{dataset} has no columns {unknown}"
                db.execute(insert, [row.get(n) for n in names])
