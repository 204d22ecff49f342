# Two entry points for a fresh Debian machine: `make demo` and `make test`.
BUILD      ?= build
BUILD_SAN  ?= build-san
BUILD_FUZZ ?= build-fuzz
BUILD_WIN  ?= build-win
JOBS       ?= $(shell nproc)
# Debian's clang 14 cannot compile libstdc++ 12's <expected>; 19 can.
FUZZ_CC    ?= clang-19
FUZZ_CXX   ?= clang++-19
# Wine's server answers the programs of its prefix one at a time, and with the Windows tests run
# eight at a time it alone held the suite back: they are spread over this many prefixes, each
# with a server of its own, and run more at once than there are cores, since they wait on Wine
# more than they compute.
WINE_PREFIXES ?= 2
WINE_JOBS     ?= $(shell echo $$(( $(JOBS) * 3 / 2 )))
# Seconds per fuzz target: a brief run in `make test`, a long one in `make fuzz-long`.
FUZZ_SECONDS      ?= 5
FUZZ_LONG_SECONDS ?= 600

.PHONY: all deps check-format check-layers zib build build-san demo test test-plain test-san stress fuzz fuzz-run fuzz-long check-narrow-paths bench plugin plugin-windows clean \
	windows test-windows wine-prefix-early

all: build

# Everything any target here needs. Each target below installs only the parts it needs
# (scripts/install-deps lists them): the demo and the plugin need no Wine, MinGW-w64 or clang.
deps:
	@scripts/install-deps

CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
CONFIGURE_WIN = cmake -S . -B $(BUILD_WIN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null

# zib alone, for what runs only zib (the demo, the plugin): the test programs take far longer.
zib:
	@scripts/install-deps build
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS) --target zib

build:
	@scripts/install-deps build
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS)

build-san:
	@scripts/install-deps build
	@cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZIB_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD_SAN) -j $(JOBS)

# A tracked C++ file that is not in .clang-format's shape fails, named.
check-format:
	@scripts/install-deps build
	@scripts/check-format

# An #include that reaches up a floor, or modules that include each other, fails the build.
check-layers:
	@scripts/check-layers

demo: zib
	@scripts/demo $(BUILD)/zib

test-plain: build
	@scripts/install-deps tests
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-san: build-san
	@scripts/install-deps tests
	@cd $(BUILD_SAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

# The storms and races at full length, on top of the sized runs of `make test`: each lasts as
# many messages and rounds as it was written for, not only as many poll endings or collisions
# as the catch needs. Minutes, not seconds; nothing here is needed on every run.
STRESS_TESTS ?= ^(Storm\.|LiveLifecycle\.Raced|LiveLifecycle\.StartOrForkRaced)
stress: build
	@scripts/install-deps tests
	@cd $(BUILD) && ZIB_STRESS=1 ctest --output-on-failure -j $(JOBS) -R '$(STRESS_TESTS)'

fuzz:
	@scripts/install-deps fuzz
	@cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
		-DZIB_FUZZ=ON -DZIB_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_FUZZ) -j $(JOBS)

fuzz-run: fuzz
	@fuzz/run $(BUILD_FUZZ) $(FUZZ_SECONDS)

fuzz-long: fuzz
	@fuzz/run $(BUILD_FUZZ) $(FUZZ_LONG_SECONDS)

# zib.exe and the Windows tests, cross-compiled with MinGW-w64.
windows:
	@scripts/install-deps windows
	@$(CONFIGURE_WIN)
	@cmake --build $(BUILD_WIN) -j $(JOBS)

# A path made from narrow text reads the C runtime's code page on Windows, not UTF-8.
check-narrow-paths: windows
	@scripts/install-deps narrow
	@scripts/check-narrow-paths $(BUILD_WIN)

# The Windows tests under Wine, in Wine prefixes of their own inside $(BUILD_WIN). Under load a
# test now and then fails once under Wine alone (see README): a failed test is run once more,
# and its first failure stays in the output.
test-windows: export ZIB_WINE_PREFIXES = $(WINE_PREFIXES)
test-windows: windows
	@scripts/install-deps wine
	@scripts/wine-run $(BUILD_WIN)/wineprefix --session
	@cd $(BUILD_WIN) && ctest --output-on-failure --repeat until-pass:2 -j $(WINE_JOBS); rc=$$?; \
		cd $(CURDIR) && scripts/wine-run $(BUILD_WIN)/wineprefix --end; exit $$rc

# The Windows tests' Wine prefixes, made in the background while the builds run: about ten seconds
# each, nearly all of them spent waiting on Wine. `test-windows` waits for them if not done.
wine-prefix-early:
	@scripts/install-deps wine
	@mkdir -p $(BUILD_WIN) && (ZIB_WINE_PREFIXES=$(WINE_PREFIXES) \
		scripts/wine-run $(BUILD_WIN)/wineprefix --make >/dev/null 2>&1 &)

# The format check (seconds, so it goes first) and the layer check; the four builds side by
# side (one alone leaves cores idle while its last sources compile and link) and the Windows
# build's path check; then every test once normally and once under AddressSanitizer +
# UndefinedBehaviorSanitizer, every fuzz target briefly, and the Windows tests under Wine, one
# suite at a time, since their tests wait on timers.
test: deps
	@$(MAKE) --no-print-directory check-format
	@$(MAKE) --no-print-directory wine-prefix-early check-layers
	@$(MAKE) --no-print-directory -j 5 --output-sync=target build build-san fuzz check-narrow-paths
	@$(MAKE) --no-print-directory test-plain test-san fuzz-run test-windows

bench:
	@scripts/install-deps bench
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZIB_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@bench/run $(BUILD)

# The Claude Code plugin as a local marketplace in $(BUILD)/plugin (see README).
plugin: zib
	@scripts/make-plugin $(BUILD)/zib $(BUILD)/plugin

# The same for Windows in $(BUILD_WIN)/plugin: bin/zib.exe, hooks run without a shell.
plugin-windows:
	@scripts/install-deps windows
	@$(CONFIGURE_WIN)
	@cmake --build $(BUILD_WIN) -j $(JOBS) --target zib
	@scripts/make-plugin $(BUILD_WIN)/zib.exe $(BUILD_WIN)/plugin \
		"$$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' $(BUILD_WIN)/CMakeCache.txt)"

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ) $(BUILD_WIN)
