# Front door of the project. `make test` goes from a fresh clone to a green test run.
.PHONY: all deps configure build test test-release test-sanitizers fuzz-ci demo demo-server bench fuzz soak asan tsan format format-check clean windows test-windows

PRESET ?= release
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Seconds per fuzz target: in `make test` (two targets at a time) and in `make fuzz`.
FUZZ_CI_SECONDS ?= 60
FUZZ_SECONDS ?= 600
# Length of `make soak`; the soak inside `make test` runs 75 s.
SOAK_SECONDS ?= 900

all: build

deps:
	@scripts/deps.sh

configure-%:
	cmake --preset $*

build-%: configure-%
	cmake --build --preset $* -j $(JOBS)

build: build-release

test-%: build-%
	ctest --preset $* -j $(JOBS)

# Spelled out: make applies no pattern rule to a phony target.
test-release: build-release
	ctest --preset release -j $(JOBS)

# CI: the whole suite in release; the unit and end-to-end suites under ASan+UBSan and under TSan (a
# sanitizer report in the service or the emulator fails its test too); every fuzz target for a fixed
# time. Any failure fails the run.
test: deps
	$(MAKE) format-check
	$(MAKE) test-release
	$(MAKE) test-sanitizers
	$(MAKE) fuzz-ci

# The soak is left out here: it measures memory, which the sanitizers inflate, and it is the release
# run's longest test.
test-sanitizers: build-asan build-tsan
	ctest --preset asan -j $(JOBS) -LE soak
	ctest --preset tsan -j $(JOBS) -LE soak

# Windows from the same tree (mingw-w64 cross build): the two programs and the zip to deliver.
windows: deps
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS) --target pavo2-measure pavo2-sim
	@scripts/windows-package.sh build/windows

# The Windows unit and end-to-end tests under wine64 (see the README's Windows section).
test-windows: windows
	cmake --build --preset windows -j $(JOBS)
	@scripts/windows-test-env.sh build/windows
	ctest --preset windows -j $(JOBS)

fuzz-ci: build-fuzz
	@scripts/fuzz.sh build/fuzz $(FUZZ_CI_SECONDS)

demo: deps build
	@scripts/demo.sh build/release

# The service as a command server against the emulator: MODE=tcp (default) or MODE=http; Ctrl+C stops.
MODE ?= tcp
demo-server: deps build
	@MODE=$(MODE) scripts/demo-server.sh build/release

bench: deps build
	@scripts/bench.sh build/release

fuzz: deps build-fuzz
	@scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS)

# The soak for SOAK_SECONDS (default 15 minutes): the emulator at 50 lines a second, a request every
# few seconds; it prints duration, requests, lines sent and received, RSS and descriptors.
soak: deps build
	SOAK_SECONDS=$(SOAK_SECONDS) build/release/tests/e2e/reliability/e2e_reliability_soak_test

asan: deps test-asan

tsan: deps test-tsan

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# Fails, naming them, when files are not formatted (part of `make test`).
format-check:
	@scripts/check-format.sh

clean:
	rm -rf build
