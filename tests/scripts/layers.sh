#!/usr/bin/env bash
# The layering rule of src/, by folder, as ARCHITECTURE.md draws it, checked from the
# include lines. Each folder has its rank; a file includes headers of its own folder or of
# a folder of a lower rank, never of a higher one:
#   0 core      the vocabulary: the standard library only
#   1 platform  the operating system as an interface, and the threads over it
#   2 text      how text is shown and matched
#   3 codec     bytes in, bytes out: the file layouts, checksums, hashes, the seal, JSON
#   4 image     the image file's life in a run, and the one way a file replaces another
#   5 scan      the walk, its read-ahead and order, the checksum pass, the progress line
#   6 config    the configuration reader and the paths a run starts from
#   7 compare   change detection and the duplicate finder
#   8 outputs   the listing, the report files, the JSON report, the events, the usage
#   9 dump      zantor-dump
#   9 follow    zantor --follow: the changes as they are made (beside dump, neither includes the other)
#  10 run       the run sequence and the programs' main()
# And three rules of their own: platform/posix/ (the one implementation that talks to the
# operating system) is included only by itself and the programs' main files; run/run.h only
# by run/main.cpp and run/run.cpp; a core source (not a header) may take the separator
# from platform/platform.h. An include of a header of src/ names its folder.
# Prints every include that breaks the rule, and fails when there is one.
set -u
src=$(dirname "$0")/../../src
cd "$src" || exit 1

rank() {
  case "$1" in
    core) echo 0 ;; platform) echo 1 ;; text) echo 2 ;; codec) echo 3 ;; image) echo 4 ;;
    scan) echo 5 ;; config) echo 6 ;; compare) echo 7 ;; outputs) echo 8 ;; dump) echo 9 ;; follow) echo 9 ;;
    run) echo 10 ;; *) echo "" ;;
  esac
}

bad=0
say() {
  echo "$1"
  bad=1
}
while IFS= read -r file; do
  folder=${file%%/*}
  from=$(rank "$folder")
  [ -n "$from" ] || { say "$file is in no folder of the rule"; continue; }
  while IFS= read -r included; do
    # Headers of the standard library, the system and the libraries use <...>; a generated
    # header of the build (config/install_dirs.h) is named by its folder too.
    to_folder=${included%%/*}
    if [ "$to_folder" = "$included" ]; then
      say "$file includes $included without its folder"
      continue
    fi
    to=$(rank "$to_folder")
    if [ -z "$to" ]; then
      say "$file includes $included, of no folder of the rule"
      continue
    fi
    case "$included" in
      platform/posix/*)
        case "$file" in platform/posix/* | run/main.cpp | dump/dump_main.cpp) ;;
          *) say "$file includes $included: the POSIX platform is named by the main files alone" ;;
        esac
        continue ;;
      run/run.h)
        case "$file" in run/main.cpp | run/run.cpp) ;;
          *) say "$file includes $included: the run is included by run/main.cpp alone" ;;
        esac
        continue ;;
    esac
    if [ "$to" -gt "$from" ]; then
      # A core source may use the separator of the platform; its header may not.
      if [ "$from" = 0 ] && [ "$included" = platform/platform.h ] && [[ "$file" == *.cpp ]]; then
        continue
      fi
      say "$file ($folder, rank $from) includes $included ($to_folder, rank $to): it goes up"
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find . -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.h.in' \) | sed 's|^\./||' | sort)
[ "$bad" = 0 ] && echo "ok: every include goes down or across"
exit "$bad"
