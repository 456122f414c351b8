# Front door of the project. `make demo` goes from a fresh clone to a count and a check against the
# LiDAR emulator; `make test` to a green test run (what CI runs).
.PHONY: all deps build build-tests test test-full test-release test-sanitizers test-sanitizers-full \
	fuzz-ci demo demo-server bench fuzz soak asan tsan package package-check install format format-check clean \
	windows test-windows gap-sweep doc-commands arm64 test-arm64

PRESET ?= release
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The release suite's end-to-end tests mostly wait for scans that run in real time, so on a small
# machine it runs twice as many tests as there are cores (the sanitizer suites, slower per CPU, keep
# one a core).
RELEASE_TEST_JOBS ?= $(shell n=$(JOBS); if [ $$n -le 4 ]; then echo $$((2 * n)); else echo $$n; fi)
# Test programs under wine at once: many wine processes starting together outrun the emulator's and
# the service's start-up waits, so a large machine runs at most four.
WINDOWS_TEST_JOBS ?= $(shell n=$(JOBS); if [ $$n -gt 4 ]; then echo 4; else echo $$n; fi)
# Seconds per fuzz target: in `make test` (two targets at a time) and in `make fuzz`.
FUZZ_CI_SECONDS ?= 30
FUZZ_SECONDS ?= 600
# Length of `make soak`; the soak inside the release suite runs 75 s.
SOAK_SECONDS ?= 900
# Where `make install` puts the programs, the shipped files and the driver library.
PREFIX ?= /usr/local

all: build

deps:
	@scripts/deps.sh

configure-%:
	cmake --preset $*

# The programs only (the service, the emulator and the other tools: CMake target `programs`).
build: configure-release
	cmake --build --preset release -j $(JOBS) --target programs

# Everything of a preset: the programs and the tests.
build-%: configure-%
	cmake --build --preset $* -j $(JOBS)

test-%: build-%
	ctest --preset $* -j $(JOBS)

# Spelled out: make applies no pattern rule to a phony target.
test-release: build-release
	ctest --preset release -j $(RELEASE_TEST_JOBS)

# CI (`.ci/run`): the formatting check; the whole suite in release (unit, end-to-end, fuzz corpora,
# install test and the 75 s soak); the suites under ASan+UBSan and under TSan without the soak (a
# sanitizer report in the service or the emulator fails its test too); every fuzz target for
# FUZZ_CI_SECONDS. Any failure fails the run.
test: deps
	$(MAKE) format-check
	$(MAKE) test-release
	$(MAKE) test-sanitizers
	$(MAKE) fuzz-ci
	$(MAKE) test-windows

# Beyond CI (`make test` first): the benchmarks built and run once, the packages tested under a real
# systemd (root), the arm64 build under qemu-user, the soak under both sanitizers, and every command
# block of README.md and docs/ run against the emulator.
test-full: test
	$(MAKE) bench
	$(MAKE) package-check
	$(MAKE) test-arm64
	$(MAKE) test-sanitizers-full
	$(MAKE) doc-commands

# The sh and console blocks of README.md and docs/*.md run as they stand, page by page, each page in
# a private network namespace (loopback only); the C++ blocks compiled.
doc-commands: deps build
	@scripts/doc-commands.sh run build/release

# The soak is left out here: it measures memory, which the sanitizers inflate, and it is the release
# run's longest test.
test-sanitizers: build-asan build-tsan
	ctest --preset asan -j $(JOBS) -LE soak
	ctest --preset tsan -j $(JOBS) -LE soak

# Windows from the same tree (mingw-w64 cross build): the three programs, the zip and the installer
# (build/windows/pavo2-measure-<version>-setup.exe) to deliver.
windows: deps
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS) --target pavo2-measure pavo2-sim pavo2-analyze
	@scripts/windows-package.sh build/windows

# The Windows unit and end-to-end tests under wine64 (docs/windows.md), then the Windows build's
# analysis of a recording beside this machine's build's (the same replies and clouds, the pictures
# within JPEG's rounding).
test-windows: windows configure-release
	cmake --build --preset windows -j $(JOBS)
	@scripts/windows-test-env.sh build/windows
	@# The prefix's server and its background programs are started first, apart from ctest: started
	@# by a test program, they would inherit that test's output pipe and hold it (and ctest's slot)
	@# until the whole suite ends.
	WINEPREFIX=$(CURDIR)/build/windows/wineprefix /usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null || true
	WINEPREFIX=$(CURDIR)/build/windows/wineprefix WINEDEBUG=-all /usr/lib/wine/wine64 cmd /c exit \
		>/dev/null 2>&1 </dev/null
	ctest --preset windows -j $(WINDOWS_TEST_JOBS); rc=$$?; \
		WINEPREFIX=$(CURDIR)/build/windows/wineprefix /usr/lib/wine/wineserver -k; exit $$rc
	cmake --build --preset release -j $(JOBS) --target e2e_windows_cross_build_test e2e_windows_service_test \
		e2e_windows_installer_test e2e_windows_status_page_test
	PAVO2_WINDOWS_BUILD=$(CURDIR)/build/windows ctest --preset release -L windows-cross

test-sanitizers-full: build-asan build-tsan
	ctest --preset asan -j $(JOBS) -L soak
	ctest --preset tsan -j $(JOBS) -L soak

fuzz-ci: build-fuzz
	@scripts/fuzz.sh build/fuzz $(FUZZ_CI_SECONDS)

# A count and a check against the emulator, each beside the emulator's ground truth.
demo: deps build
	@scripts/demo.sh build/release

# The service as a command server against the emulator: MODE=tcp (default) or MODE=http; Ctrl+C stops.
MODE ?= tcp
demo-server: deps build
	@MODE=$(MODE) scripts/demo-server.sh build/release

bench: deps configure-release
	cmake --build --preset release -j $(JOBS) --target benchmarks
	@scripts/bench.sh build/release

# Where a silence in the LiDAR stream begins to change a count of the shipped scenes, per gap
# interpolation mode (several minutes on all cores); scan.max_line_gap_ms is chosen from it.
gap-sweep: deps configure-release
	cmake --build --preset release -j $(JOBS) --target gap_sweep
	build/release/bench/measure/gap_sweep tools/pavo2-sim/scenes

fuzz: deps build-fuzz
	@scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS)

# The soak for SOAK_SECONDS (default 15 minutes): the emulator at 50 lines a second, a request every
# few seconds; it prints duration, requests, lines sent and received, RSS and descriptors.
soak: deps configure-release
	cmake --build --preset release -j $(JOBS) --target e2e_reliability_soak_test
	SOAK_SECONDS=$(SOAK_SECONDS) build/release/tests/e2e/reliability/e2e_reliability_soak_test

asan: deps test-asan

tsan: deps test-tsan

# The Debian packages (build/package/pavo2-measure_<version>_<arch>.deb with the programs, the
# manual pages, the systemd unit and the service's configuration; libpavo2-dev_<version>_<arch>.deb
# with the driver's headers, libraries and CMake package); `apt-get install ./<file>.deb`.
# MAINTAINER="Name <address>" sets the packages' Maintainer field. docs/linux.md describes both.
MAINTAINER ?=
package: deps configure-package
	$(if $(MAINTAINER),cmake -S . -B build/package "-DMEASURE_PACKAGE_MAINTAINER=$(MAINTAINER)")
	cmake --build --preset package -j $(JOBS) --target package

# The packages under a real systemd (root; a debootstrap tree cached under build/nspawn, booted with
# systemd-nspawn): lintian, install, a count and a check against the emulator, stop, upgrade, purge,
# and the example consumer against libpavo2-dev (scripts/package-check.sh says what each step checks).
package-check: package
	@scripts/package-check.sh build/package

# arm64 from the same tree with Debian's cross compiler and the arm64 builds of the libraries
# (multiarch; scripts/arm64-deps.sh adds the arm64 architecture to dpkg, once): the programs and the
# two packages in build/arm64/ (docs/linux.md).
arm64:
	@scripts/arm64-deps.sh
	cmake --preset arm64
	cmake --build --preset arm64 -j $(JOBS) --target programs
	cmake --build --preset arm64 -j $(JOBS) --target package

# The arm64 unit suite and one end-to-end count under qemu-user (in `make test-full`).
test-arm64: arm64
	ctest --preset arm64 -j $(JOBS)
	@scripts/arm64-e2e.sh build/arm64

install: build
	cmake --install build/release --prefix $(PREFIX)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# Fails, naming them, when files are not formatted (part of `make test`).
format-check:
	@scripts/check-format.sh

clean:
	rm -rf build
