"""Exits a leaf declares that no test here can provoke, each with why: the
whole suite's reverse exit check (declared_exits.unprovoked) reads this table.
An entry says what the stand-ins cannot be made to do; an exit a test could
provoke belongs in a test, and one the command cannot end with is no longer
declared."""

UNPROVOKED = {
    ("auth.login", 0): "a login is saved only in a session keyring: test_auth.py runs it inside dbus-run-session, "
                       "through a shell the run recorder does not see",
}

# Exits a command can end with that no test provokes yet, each with what the
# test would need. Unlike UNPROVOKED these are owed a test: the whole suite's
# check lets them pass but names them at its end, and fails once a test
# provokes one (remove its entry then).
NOT_YET = {
}
