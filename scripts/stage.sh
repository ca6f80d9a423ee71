# Sourced by the scripts: runs one named stage and prints how long it took.
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "=== ${name}"
  "$@"
  echo "=== ${name}: $((SECONDS - start)) s"
}
