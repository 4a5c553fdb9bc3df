# Thin wrappers: scripts/setup installs, CMake builds, the suites test.
# make run's options and command, all in one place; README says the same.
# ARGS on the command line replaces every one of them.
ARGS ?= -i 127.0.0.1 -W --detach-timeout 300 bash
# Concurrency follows the cores this run may use (nproc honours taskset).
# Each browser test file drives its own Chromium, which needs about a core
# and most of a GiB, so those run at half the cores and within the memory
# available; black-box files run a sanitizer build each, one per core.
JOBS ?= $(shell nproc)
MEM_GIB := $(shell awk '/^MemAvailable:/ { print int($$2 / 1048576) }' /proc/meminfo)
BROWSER_JOBS ?= $(shell n=$$(( $(JOBS) / 2 )); m=$(or $(MEM_GIB),1); [ $$m -lt $$n ] && n=$$m; [ $$n -lt 1 ] && n=1; echo $$n)
# The runner's limit applies to each test file as a whole (every wait inside
# has its own bound and message); it only stops a file that hangs.
TEST_TIMEOUT ?= 900000
NODE_TEST = node --test --test-timeout=$(TEST_TIMEOUT)
SUMMARY = $(CURDIR)/build/test-summary.txt
SUITE = tests/run-suite

.PHONY: all setup setup-test build build-asan build-tsan run test test-check test-unit test-integration test-browser bench fuzz clean install deb

all: build

# What building and running need; setup-test adds what the suites use.
setup:
	@scripts/setup

setup-test:
	@scripts/setup --test

# VERSION replaces the version of the tag or of CMakeLists.txt (make deb
# VERSION=1.0.1 packages a higher one); empty means no replacement.
VERSION ?=
CMAKE_VERSION_ARG = -DKOBU_VERSION="$(VERSION)"

build: setup
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_VERSION_ARG) >/dev/null
	cmake --build build -j $(JOBS)

# The sanitizer builds serve the tests only, so they come with their tools
# (GoogleTest among them: without it CMake leaves the unit tests out).
build-asan: setup-test
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKOBU_SANITIZE=address $(CMAKE_VERSION_ARG) >/dev/null
	cmake --build build-asan -j $(JOBS)

build-tsan: setup-test
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DKOBU_SANITIZE=thread $(CMAKE_VERSION_ARG) >/dev/null
	cmake --build build-tsan -j $(JOBS)

# Shares a shell on http://127.0.0.1:7681 (ARGS replaces options and command).
# Needs only the build's packages, none of the tests'.
run: build
	./build/kobu $(ARGS)

# The page's type check, unit tests under AddressSanitizer and
# ThreadSanitizer, the black-box suite against the sanitizer build, the
# browser suite against the release build.
# Every suite runs even after one fails; the run ends with one line per
# suite and fails if any suite did. Each test-* target also runs alone: it
# then installs and builds what its suite needs first.
test: setup-test build build-asan build-tsan
	@mkdir -p build && rm -f $(SUMMARY)
	@status=0; \
	for suite in test-check test-unit test-integration test-browser; do \
	  $(MAKE) --no-print-directory $$suite KEEP_SUMMARY=1 || status=1; \
	done; \
	printf '\n===== summary (%s cores, browser files %s at a time) =====\n' $(JOBS) $(BROWSER_JOBS); \
	cat $(SUMMARY); \
	exit $$status

# Without KEEP_SUMMARY a single suite starts a fresh summary and prints it.
define summary-start
	@mkdir -p build && $(if $(KEEP_SUMMARY),:,rm -f $(SUMMARY))
endef
define summary-end
	$(if $(KEEP_SUMMARY),,@cat $(SUMMARY))
endef

test-check: $(if $(KEEP_SUMMARY),,setup-test)
	$(summary-start)
	@$(SUITE) page-check plain $(SUMMARY) -- sh -c 'cd html && npm run --silent check'
	$(summary-end)

test-unit: $(if $(KEEP_SUMMARY),,build-asan build-tsan)
	$(summary-start)
	@status=0; \
	$(SUITE) unit-asan ctest $(SUMMARY) -- ctest --test-dir build-asan --no-tests=error --output-on-failure -j $(JOBS) || status=1; \
	$(SUITE) unit-tsan ctest $(SUMMARY) -- ctest --test-dir build-tsan --no-tests=error --output-on-failure -j $(JOBS) || status=1; \
	$(if $(KEEP_SUMMARY),,cat $(SUMMARY);) exit $$status

test-integration: $(if $(KEEP_SUMMARY),,setup-test build build-asan)
	$(summary-start)
	@$(SUITE) integration node $(SUMMARY) -- env KOBU_BIN=$(CURDIR)/build-asan/kobu \
	  $(NODE_TEST) --test-concurrency=$(JOBS) tests/integration/
	$(summary-end)

test-browser: $(if $(KEEP_SUMMARY),,setup-test build)
	$(summary-start)
	@$(SUITE) browser node $(SUMMARY) -- env KOBU_BIN=$(CURDIR)/build/kobu \
	  $(NODE_TEST) --test-concurrency=$(BROWSER_JOBS) tests/browser/
	$(summary-end)

# Installs the binary, the manual page and the systemd units below PREFIX
# (and below DESTDIR when staging a package).
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

bench: setup-test build
	bench/run

# A Debian package of the release build (binary, manual page, systemd units,
# copyright and changelog) in build/: see packaging/deb/build. MAINTAINER
# ("Name <address>") names who makes it, DEB_REVISION its Debian revision,
# VERSION (above) a version other than the tag's or the project's.
MAINTAINER ?=
DEB_REVISION ?= 1
deb: build
	MAINTAINER="$(MAINTAINER)" DEB_REVISION="$(DEB_REVISION)" packaging/deb/build build build

# Every fuzz/*_fuzz.cpp target, built with clang's libFuzzer, runs for
# FUZZ_SECONDS from its seed corpus in fuzz/corpus/<name>/, and so does every
# Node target fuzz/*_fuzz.mjs (the page's parsers); not part of test.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/setup --fuzz
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DKOBU_FUZZ=ON \
		-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
	cmake --build build-fuzz -j $(JOBS)
	scripts/fuzz build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz
