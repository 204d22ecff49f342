# Test files that do not build for Windows yet (POSIX calls beside portable tests). Whoever
# ports one moves its POSIX parts behind the platform layer or into a <name>_posix_test.cpp
# file, and takes its line out.
set(ZIB_TESTS_NOT_YET_ON_WINDOWS
  state/session_lookup_test.cpp
  state/perches_test.cpp
  platform/local_time_test.cpp
  platform/trace_eprint_test.cpp
  state/zibery_perches_test.cpp
  state/repo_history_test.cpp
  e2e/bad_records_test.cpp
  e2e/echo_cadence_test.cpp
  e2e/live_cli_test.cpp
  e2e/messaging_test.cpp
  e2e/orphan_cli_test.cpp
  e2e/perch_commands_cli_test.cpp
  e2e/poll_handoff_test.cpp
  live/wrapper/echo_fire_test.cpp
  live/wrapper/file_drop_test.cpp
  live/wrapper/orphan_test.cpp
  cmd/cleanup_test.cpp
  hooks/idle_test.cpp
  cmd/perch_commands_test.cpp
)
