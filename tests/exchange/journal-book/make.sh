#!/bin/sh
# Writes journal.xlsx, journal.xls and journal.ods from journal.fods with LibreOffice. Run by
# hand when the source changes; the tests read the files committed beside it.
set -e
cd "$(dirname "$0")"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
for format in xlsx xls ods; do
  HOME="$home" libreoffice --headless --convert-to "$format" journal.fods >/dev/null
done
