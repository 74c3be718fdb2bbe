"""What the end-to-end tests of morvane-users add to e2e_common: the binary
(from MORVANE_USERS) runs under the same fixed today and wrappers."""

import csv
import io
import os

import e2e_common

HERE = os.path.dirname(os.path.abspath(__file__))
USERS = os.environ.get("MORVANE_USERS") or os.path.join(
    HERE, "..", "..", "build", "users", "morvane-users")
# Every run of these modules goes to morvane-users.
e2e_common.BINARY = USERS

BACKUPS = "morvane-backups"


def removed_rows(csv_bytes):
    rows = list(csv.reader(io.StringIO(csv_bytes.decode("utf-8"))))
    assert rows[0] == ["position", "number", "last_date", "age", "fate", "data"], rows[0]
    return rows[1:]
