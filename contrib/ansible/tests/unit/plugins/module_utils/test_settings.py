# -*- coding: utf-8 -*-
# The settings part's own pieces: where the settings files are, and the
# identifier init needs.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import pytest

from ansible_collections.lumeo.deploy.plugins.module_utils.commands import Failure
from ansible_collections.lumeo.deploy.plugins.module_utils.settings import Settings


class Initialiser(Settings):
    def __init__(self, **params):
        self.p = dict(root="/opt/morrowdale", initialised_services=["corda", "stower"], _host="fleet-x")
        self.p.update(params)


def test_the_settings_files_are_each_services_settings_yaml():
    assert Initialiser().settings_files() == ["/opt/morrowdale/corda/cfg/settings.yaml",
                                              "/opt/morrowdale/stower/cfg/settings.yaml"]


@pytest.mark.parametrize("ident, host, message", [
    (None, "fleet-x", "lumeo_deploy_corda_ident must be set for fleet-x (one word, no blanks)"),
    ("", "fleet-x", "lumeo_deploy_corda_ident must be set for fleet-x (one word, no blanks)"),
    ("north 01", "fleet-x", "lumeo_deploy_corda_ident must be set for fleet-x (one word, no blanks)"),
    ("north\t01", None, "lumeo_deploy_corda_ident must be set for this host (one word, no blanks)"),
])
def test_an_identifier_init_could_not_take_is_refused(ident, host, message):
    with pytest.raises(Failure) as failed:
        Initialiser(corda_ident=ident, _host=host).check_ident()
    assert str(failed.value) == message


def test_one_word_is_taken():
    Initialiser(corda_ident="north01").check_ident()
