# Sourced by the demo scripts: the service's data folder $data, with a
# configuration that points at the development backend. Exports ProgramData
# and sets $config.
demo_config() {  # ORIGIN INTERVAL_SECONDS
  export ProgramData="$data"
  config="$data/Quorvex/config.json"
  mkdir -m 700 -p "$data/Quorvex"
  cat >"$config" <<JSON
{
  "api_origin": "$1",
  "policy_url": "$1/v1/policy",
  "probe_target": "127.0.0.1",
  "interval_seconds": $2
}
JSON
}
