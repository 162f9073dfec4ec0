# -*- coding: utf-8 -*-
# The table of hostile ways (tests/unit/data/hostile_folders.json) that
# lumeo-deploy's own tests walk too: the module keeps the tool's folder
# rules in a second language, and one table walked by both is what keeps
# the two from drifting apart. The table's own notes describe its rows.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os

import pytest

from ansible_collections.lumeo.deploy.plugins.module_utils import safe_folder
from ansible_collections.lumeo.deploy.plugins.module_utils.safe_folder import Refused, open_root_folder, owned_safely

UNIT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
with open(os.path.join(UNIT, "data", "hostile_folders.json")) as table:
    ROWS = json.load(table)["rows"]

# "other" is an id no account has: no process on the host can act as the
# owner of what the rows give it.
IDS = {"root": 0, "other": 4242}


def lay_out(root, setup):
    for action in setup:
        uid = IDS[action["owner"]]
        gid = IDS[action.get("group", action["owner"])]
        if "folder" in action:
            path = os.path.join(root, action["folder"])
            os.mkdir(path, 0o700)
            os.chown(path, uid, gid)
            # The mode after the owner: a change of owner may clear set-ID bits.
            os.chmod(path, int(action["mode"], 8))
        elif "link" in action:
            path = os.path.join(root, action["link"])
            os.symlink(action["to"].replace("{root}", root), path)
            os.chown(path, uid, gid, follow_symlinks=False)
        else:
            path = os.path.join(root, action["file"])
            with open(path, "w") as f:
                f.write("not a folder\n")
            os.chown(path, uid, gid)


def test_every_row_is_whole():
    assert ROWS
    for row in ROWS:
        assert row["name"] and row["walk"] and row["verdict"] in ("reached", "refused"), row
        assert (row["verdict"] == "refused") == ("says" in row), row


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give folders and links to another account")
@pytest.mark.parametrize("row", ROWS, ids=[row["name"] for row in ROWS])
def test_the_walk_comes_to_the_tables_verdict(tmp_path, row):
    # The walk names folders by their paths free of links.
    root = os.path.realpath(str(tmp_path / "scratch"))
    os.mkdir(root)
    os.chmod(root, 0o755)
    lay_out(root, row["setup"])
    path = os.path.join(root, row["walk"])
    walk = safe_folder._Walk(path)
    try:
        if row["verdict"] == "reached":
            here, left = walk.to()
            assert left == []
            st = os.lstat(os.path.join(root, row.get("reached", row["walk"])))
            assert (here.st.st_dev, here.st.st_ino) == (st.st_dev, st.st_ino)
        else:
            says = row["says"]["module"] if isinstance(row["says"], dict) else row["says"]
            with pytest.raises(Refused) as refused:
                walk.to()
            assert says.replace("{root}", root) in str(refused.value)
    finally:
        walk.close()

    # The folders the module keeps root's files in are reached by the same
    # walk, and must then be root's alone besides.
    if row["verdict"] == "refused":
        with pytest.raises(Refused) as again:
            open_root_folder(path)
        assert str(again.value) == str(refused.value)
        return
    try:
        fd, made = open_root_folder(path)
    except Refused as refusal:
        with pytest.raises(Refused) as folder_itself:
            owned_safely(st, path, "the directory")
        assert str(refusal) == str(folder_itself.value)
    else:
        try:
            assert made is False
            got = os.fstat(fd)
            assert (got.st_dev, got.st_ino) == (st.st_dev, st.st_ino)
        finally:
            os.close(fd)
