#!/bin/sh
# A mail program for the tests: each mail becomes <dir>/mail.N.args (one argument a line), <dir>/mail.N.text
# (its standard input) and, once both are whole, <dir>/mail.N.done. <dir> is OX_FAKE_MAIL_DIR.
dir=${OX_FAKE_MAIL_DIR:?}
f=$(mktemp "$dir/mail.XXXXXX") || exit 1
for a in "$@"; do printf '%s\n' "$a"; done >"$f.args"
cat >"$f.text"
: >"$f.done"
rm -f "$f"
