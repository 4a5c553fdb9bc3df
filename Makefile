# Thin wrappers: scripts/setup installs, CMake builds, the suites test.
ARGS ?= -i 127.0.0.1 -W bash
JOBS ?= $(shell nproc)
NODE_TEST = node --test --test-concurrency=$(JOBS) --test-timeout=300000

.PHONY: all setup build build-asan build-tsan run test test-unit test-integration test-browser bench fuzz clean

all: build

setup:
	@scripts/setup

build: setup
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS)

build-asan: setup
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKOBU_SANITIZE=address >/dev/null
	cmake --build build-asan -j $(JOBS)

build-tsan: setup
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DKOBU_SANITIZE=thread >/dev/null
	cmake --build build-tsan -j $(JOBS)

# Shares a shell on http://127.0.0.1:7681 (ARGS replaces options and command).
run: build
	./build/kobu $(ARGS)

# The page's type check, unit tests under AddressSanitizer and
# ThreadSanitizer, the black-box suite against the sanitizer build, the
# browser suite against the release build.
test: build build-asan build-tsan
	cd html && npm run --silent check
	$(MAKE) --no-print-directory test-unit test-integration test-browser

test-unit:
	cd build-asan && ctest --output-on-failure -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS)

test-integration:
	KOBU_BIN=$(CURDIR)/build-asan/kobu $(NODE_TEST) tests/integration/

test-browser:
	KOBU_BIN=$(CURDIR)/build/kobu $(NODE_TEST) tests/browser/

bench: build
	bench/run

# Every fuzz/*_fuzz.cpp target, built with clang's libFuzzer, runs for
# FUZZ_SECONDS from its seed corpus in fuzz/corpus/<name>/; not part of test.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/setup --fuzz
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DKOBU_FUZZ=ON \
		-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
	cmake --build build-fuzz -j $(JOBS)
	scripts/fuzz build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz
