# Sourced by what starts Windows programs under Wine (scripts/windows/wine-run.sh, tests/wine-simulator.sh).

# wine_launcher_failed STATUS OUTPUT: Wine's own launcher could not start the program at all, before any of it ran
# (seen now and then on a machine loaded far past its cores): it prints only "Application could not be started, or
# no application associated with the specified file." and "ShellExecuteEx failed: Internal error." and ends with
# status 1, and the program may be started again.
wine_launcher_failed() {
  [[ $1 -eq 1 && $(wc -l <"$2") -le 3 ]] &&
    [[ "$(head -n 1 "$2" | tr -d '\r')" == "Application could not be started, or no application associated with the specified file." ]] &&
    grep -q "^ShellExecuteEx failed: Internal error" "$2"
}
