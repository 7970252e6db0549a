#!/bin/sh
# A small synchronization to show what the program does: two local
# directories under build/example, changed on both sides, synchronized in
# batch mode twice. The program's own files (profile, archives) live in
# build/example/home, so nothing of the user's own set-up is touched.
set -e
prog="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
dir="$(pwd)/build/example"
rm -rf "$dir"
mkdir -p "$dir/home" "$dir/left" "$dir/right"
export HOME="$dir/home" PARIVO="$dir/home/.parivo"
run() {
  echo "\$ parivo-text left right -batch"
  status=0
  (cd "$dir" && "$prog" left right -batch) || status=$?
  echo "(exit status $status)"
  echo
}
echo "== left has notes.txt and a directory photos/, right has todo.txt"
echo "first notes" > "$dir/left/notes.txt"
mkdir "$dir/left/photos"
echo "picture" > "$dir/left/photos/a.jpg"
echo "buy milk" > "$dir/right/todo.txt"
run
echo "== notes.txt edited on the right, todo.txt deleted on the left"
echo "second notes" > "$dir/right/notes.txt"
rm "$dir/left/todo.txt"
run
echo "== notes.txt edited on both sides: a conflict, which batch mode skips"
echo "left's notes" > "$dir/left/notes.txt"
echo "right's notes" > "$dir/right/notes.txt"
run
echo "== the two directories now"
(cd "$dir" && ls -R left right)
