# -*- coding: utf-8 -*-
# The package part's own pieces: which files count as kept packages, the
# checksum of a descriptor, the bytes the controller sent.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import hashlib
import os

import pytest

from ansible_collections.lumeo.deploy.plugins.module_utils.commands import Failure
from ansible_collections.lumeo.deploy.plugins.module_utils.package import (
    PACKAGE_NAME, Package, decode_package, sha256_fd)


@pytest.mark.parametrize("name, ok", [
    ("lumeo-deploy_21.20261215T101500+g0054217_amd64.deb", True),
    ("lumeo-deploy_1.4.0-1_amd64.deb", True),
    ("lumeo-deploy-1.4.0.deb", False),
    ("other_1.4.0-1_amd64.deb", False),
    ("lumeo-deploy_1.4.0-1_amd64.deb.tmp", False),
    ("lumeo-deploy_x/../evil.deb", False),
])
def test_package_names(name, ok):
    assert bool(PACKAGE_NAME.match(name)) is ok


def test_only_regular_files_with_a_package_name_are_kept_packages(tmp_path):
    for name in ("lumeo-deploy_1.3.0-1_amd64.deb", "notes.txt", ".lumeo-deploy.x.deb.1.tmp"):
        (tmp_path / name).write_bytes(b"x")
    os.mkdir(str(tmp_path / "lumeo-deploy_dir_amd64.deb"))
    os.symlink("/etc/passwd", str(tmp_path / "lumeo-deploy_link_amd64.deb"))
    fd = os.open(str(tmp_path), os.O_RDONLY | os.O_DIRECTORY)
    try:
        assert Package.kept_packages(fd) == {"lumeo-deploy_1.3.0-1_amd64.deb": True}
    finally:
        os.close(fd)


def test_the_checksum_covers_the_whole_file_wherever_the_descriptor_stood(tmp_path):
    data = os.urandom((1 << 20) + 17)
    (tmp_path / "p").write_bytes(data)
    fd = os.open(str(tmp_path / "p"), os.O_RDONLY)
    try:
        os.read(fd, 100)
        assert sha256_fd(fd) == hashlib.sha256(data).hexdigest()
    finally:
        os.close(fd)


def test_the_controllers_bytes_must_be_base64():
    assert decode_package("aGVsbG8=") == b"hello"
    with pytest.raises(Failure) as failed:
        decode_package("not base64!")
    assert str(failed.value).startswith("_package_data is not the package in base64: ")
