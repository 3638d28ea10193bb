# Loaded by the OpenStack services of the integration stage (PYTHONPATH).
#
# oslo.db begins every SQLite transaction with a plain (deferred) BEGIN, so a
# transaction that reads and then writes must upgrade its lock; when another
# process wrote in between, SQLite fails at once with "database is locked"
# (the busy time-out does not apply to that upgrade), and the API answers 500.
# Taking the write lock at BEGIN makes such transactions wait their turn.
import sqlite3

_connect = sqlite3.connect


class _Cursor(sqlite3.Cursor):
    def execute(self, sql, *args, **kwargs):
        if isinstance(sql, str) and sql.strip().upper() == "BEGIN":
            sql = "BEGIN IMMEDIATE"
        return super().execute(sql, *args, **kwargs)


class _Connection(sqlite3.Connection):
    def cursor(self, factory=_Cursor):
        return super().cursor(factory)


def _immediate_connect(*args, **kwargs):
    kwargs.setdefault("factory", _Connection)
    return _connect(*args, **kwargs)


sqlite3.connect = _immediate_connect
