#!/bin/sh
# A wrapped error keeps its kind: context is added with wrap(), which keeps
# it, and not by building a new error from the old one's text, which drops
# it to Unknown. Lists every `fail(` in the tree, and every `Error{` that
# names no kind of its own, that takes another error's text.
# Usage: wrapped_errors_keep_kind.sh [directory]   (default: src)
set -eu
dir=${1:-src}
if ! find "$dir" -name '*.cc' -o -name '*.h' | sort | xargs perl -0777 -ne '
  while (/\b(?:fail\(|Error\{(?![^;]*ErrorKind::))[^;]*?(?:\.error\(\)\.text|error->text)/g) {
    my $line = 1 + (substr($_, 0, $-[0]) =~ tr/\n//);
    print "$ARGV:$line: wrapped without its kind; use wrap()\n";
    $found = 1;
  }
  END { exit($found ? 1 : 0) }'; then
  exit 1
fi
