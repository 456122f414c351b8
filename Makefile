# Front door of the project. `make test` goes from a fresh clone to a green test run.
.PHONY: all deps configure build test test-release demo demo-server bench fuzz asan tsan format clean

PRESET ?= release
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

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

test: deps
	$(MAKE) test-release

demo: deps build
	@scripts/demo.sh build/release

# The service as a command server against the emulator: MODE=tcp (default) or MODE=http; Ctrl+C stops.
MODE ?= tcp
demo-server: deps build
	@MODE=$(MODE) scripts/demo-server.sh build/release

bench: deps build
	@scripts/bench.sh build/release

fuzz: deps build-fuzz
	@scripts/fuzz.sh build/fuzz 600

asan: deps test-asan

tsan: deps test-tsan

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
