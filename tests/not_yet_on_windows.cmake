# Test files that do not build for Windows yet (POSIX calls beside portable tests). Whoever
# ports one moves its POSIX parts behind the platform layer or into a <name>_posix_test.cpp
# file, and takes its line out.
set(ZIB_TESTS_NOT_YET_ON_WINDOWS
  common/hook_lookup_test.cpp
  common/perches_test.cpp
  common/time_test.cpp
  common/trace_eprint_test.cpp
  common/zibery_perches_test.cpp
  common/zibery_repo_test.cpp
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
  zib/cleanup_test.cpp
  zib/hook_idle_test.cpp
  zib/perch_commands_test.cpp
)
