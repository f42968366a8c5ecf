#!/bin/sh
# Writes journal.xlsx, journal.xls and journal.ods from journal.fods with LibreOffice, and the
# Excel 5.0/95 book journal-95.xls from journal.xlsx with Gnumeric's ssconvert (LibreOffice no
# longer writes that format). Such a book keeps its text in one code page, the one of the
# writer's locale: a Russian Windows-1251 one is made for it. Run by hand when the source
# changes; the tests read the files committed beside it.
set -e
cd "$(dirname "$0")"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
for format in xlsx xls ods; do
  HOME="$home" libreoffice --headless --convert-to "$format" journal.fods >/dev/null
done
localedef -i ru_RU -f CP1251 "$home/ru_RU.CP1251"
HOME="$home" LOCPATH="$home" LC_ALL=ru_RU.CP1251 ssconvert -T Gnumeric_Excel:excel_biff7 journal.xlsx journal-95.xls 2>/dev/null
