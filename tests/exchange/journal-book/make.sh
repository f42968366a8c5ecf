#!/bin/sh
# Writes journal.xlsx, journal.xls and journal.ods from journal.fods with LibreOffice, and the
# Excel 5.0/95 book journal-95.xls from journal.xlsx with Gnumeric's ssconvert (LibreOffice no
# longer writes that format). Run by hand when the source changes; the tests read the files
# committed beside it.
set -e
cd "$(dirname "$0")"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
for format in xlsx xls ods; do
  HOME="$home" libreoffice --headless --convert-to "$format" journal.fods >/dev/null
done
HOME="$home" ssconvert -T Gnumeric_Excel:excel_biff7 journal.xlsx journal-95.xls 2>/dev/null
