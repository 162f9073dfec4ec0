# -*- coding: utf-8 -*-
# A copy of contrib/ansible that is not installed as a collection runs the
# modules with the role's module_utils/, where each shared file stands
# under a name of its own: every such name the plugins import must be
# there, and be the collection's own file.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.normpath(os.path.join(HERE, "..", "..", "..", ".."))
FALLBACK = re.compile(r"from ansible\.module_utils\.lumeo_deploy_([a-z_]+) import")


def fallback_imports():
    found = set()
    for folder, _, names in os.walk(os.path.join(COLLECTION, "plugins")):
        for name in names:
            if name.endswith(".py"):
                with open(os.path.join(folder, name)) as f:
                    found.update(FALLBACK.findall(f.read()))
    return sorted(found)


def test_every_fallback_import_is_the_collections_own_file():
    topics = fallback_imports()
    assert "revert" in topics and "commands" in topics
    for topic in topics:
        link = os.path.join(COLLECTION, "roles", "lumeo_deploy", "module_utils", "lumeo_deploy_%s.py" % topic)
        assert os.path.realpath(link) == os.path.realpath(
            os.path.join(COLLECTION, "plugins", "module_utils", topic + ".py")), topic
