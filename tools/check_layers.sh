#!/usr/bin/env bash
# Checks that every include of the program's sources points down the layers or across one folder:
# app (main) > ui > desktop > service > db > log > the directory names and the signal handlers (app/comm,
# app/app_signal, libraries of their own without Qt) > platform, and that only ui/, desktop/ (Qt Core and D-Bus; its
# target links nothing else) and the main program include Qt. Prints each include that points up; the exit status is the verdict.
set -uo pipefail
cd "$(dirname "$0")/.."

rank() {
    case $1 in
    platform/*) echo 0 ;;
    app/comm.h | app/app_signal.h) echo 1 ;;
    log/*) echo 2 ;;
    db/*) echo 3 ;;
    service/*) echo 4 ;;
    desktop/*) echo 5 ;;
    ui/*) echo 6 ;;
    app/*) echo 7 ;;
    *) echo -1 ;;  # not one of ours
    esac
}

status=0
while IFS= read -r file; do
    own=$(rank "$file")
    dir=$(dirname "$file")
    while IFS=: read -r line target; do
        # "x.h" and "../base/x.h" are relative to the including file, "platform/base/x.h" to the root.
        if [ -f "$dir/$target" ]; then
            path=$(realpath -m --relative-to=. "$dir/$target")
        else
            path=$target
        fi
        theirs=$(rank "$path")
        if [ "$theirs" -gt "$own" ]; then
            echo "$file:$line: includes $path, a layer above it"
            status=1
        fi
    done < <(grep -n '^#include "' "$file" | sed 's/^\([0-9]*\):#include "\([^"]*\)".*/\1:\2/')
    case $file in
    ui/* | desktop/* | app/ui_main.cpp) ;;
    *)
        if grep -n '^#include <Q' "$file"; then
            echo "$file: includes Qt outside the window code"
            status=1
        fi
        ;;
    esac
done < <(git ls-files 'app/*' 'ui/*' 'desktop/*' 'service/*' 'db/*' 'log/*' 'platform/*' | grep -E '\.(h|cpp)$')
exit $status
