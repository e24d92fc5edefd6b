# Runs commands side by side, at most a given number at a time, and hands
# each one's end to a callback in the order they end.
#
#   . scripts/lib/job-pool.sh
#   pool_start <jobs> <callback>     # callback <name> <exit status>
#   pool_run <name> <command...>     # waits for a free slot first
#   pool_finish                      # waits for the rest
pool_start() {
  pool_jobs=$1 pool_callback=$2
  declare -gA pool_running=()
}
pool_reap_one() {
  local status=0 done
  wait -n -p done "${!pool_running[@]}" || status=$?
  local name=${pool_running[$done]}
  unset "pool_running[$done]"
  "$pool_callback" "$name" "$status"
}
pool_run() {
  local name=$1
  shift
  while [ ${#pool_running[@]} -ge "$pool_jobs" ]; do pool_reap_one; done
  "$@" &
  pool_running[$!]=$name
}
pool_finish() {
  while [ ${#pool_running[@]} -gt 0 ]; do pool_reap_one; done
}
