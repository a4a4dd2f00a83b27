# Murmurly: `make run` builds and starts it, `make test` runs the whole suite.
# Both install missing Debian packages first (scripts/install-deps).

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build sanitizers test run bench install deb clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j$(JOBS)

# The platform-free heart again under AddressSanitizer + UndefinedBehaviorSanitizer
# and under ThreadSanitizer; and under ThreadSanitizer the Linux tests that drive our
# threads through the real services (label tsan-linux; only those are built).
sanitizers: deps
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DMURMURLY_CORE_ONLY=ON -DMURMURLY_SANITIZE=address >/dev/null
	@cmake --build build-asan -j$(JOBS)
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DMURMURLY_CORE_ONLY=ON -DMURMURLY_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j$(JOBS)
	@cmake -S . -B build-tsan-linux -DCMAKE_BUILD_TYPE=Debug -DMURMURLY_SANITIZE=thread >/dev/null
	@cmake --build build-tsan-linux -j$(JOBS) --target tsan_linux_tests

test: build sanitizers
	@scripts/install-deps --applications
	@scripts/test-session -- scripts/run-tests $(BUILD_DIR)

run: build
	@if [ -x $(BUILD_DIR)/bin/murmurly ]; then exec $(BUILD_DIR)/bin/murmurly; \
	else echo "murmurly: the application is not built yet; the test suite runs with 'make test'"; fi

# The whole-dictation bench measures the murmurly of BASELINE (a commit; "none" skips it)
# next to this build in the same run; QUICK=1 repeats each measurement fewer times.
BASELINE ?= f8c62f6
QUICK ?=

bench: build
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target benchmarks
	@scripts/install-deps --applications
	@BASELINE="$(BASELINE)" JOBS="$(JOBS)" MURMURLY_BENCH_QUICK="$(QUICK)" scripts/run-bench $(BUILD_DIR)

install: build
	@cmake --install $(BUILD_DIR)

deb: build
	@cd $(BUILD_DIR) && cpack -G DEB

clean:
	@rm -rf $(BUILD_DIR) build-asan build-tsan build-tsan-linux
