# Test files that do not build for Windows yet (POSIX calls beside portable tests). Whoever
# ports one moves its POSIX parts behind the test support layer (tests/support) or into a
# <name>_posix_test.cpp twin, and takes its line out. A line stays only for a file whose subject
# is POSIX itself, with the reason beside it.
set(ZIB_TESTS_NOT_YET_ON_WINDOWS
)
