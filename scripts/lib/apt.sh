# apt.sh - sourced by the scripts that install packages (bash).

# apt-get update, again after a pause while another apt holds its lists'
# lock (the lock of the package database is waited for by
# DPkg::Lock::Timeout; this one is not).
apt_update() {
  local try
  for try in 1 2 3 4 5 6; do
    apt-get update >&2 && return 0
    [ "$try" = 6 ] || { echo "apt-get update failed; again in 10 s" >&2; sleep 10; }
  done
  return 1
}
