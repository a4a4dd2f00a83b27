# Murmurly: `make run` builds and starts it, `make test` runs the whole suite.
# Both install missing Debian packages first (scripts/install-deps).

# The sanitizer builds sit beside it: $(BUILD_DIR)-asan, -tsan and -tsan-linux.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# On any system but Debian 13 itself, `make test` runs the suite a second time in a Debian 13
# root (scripts/debian13-root, builds in build-debian13*; `make test-debian13` runs only that),
# so a change is proven on both releases. DEBIAN13=0 leaves the second pass out.
DEBIAN13 ?= $(shell . /etc/os-release 2>/dev/null; [ "$$VERSION_CODENAME" = trixie ] && echo 0 || echo 1)

.PHONY: all deps configure program build sanitizers test test-here test-debian13 test-model run bench install deb clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null

# The program alone, for `make run`: a user's first command builds no test.
program: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target murmurly

build: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS)

# The platform-free heart again under AddressSanitizer + UndefinedBehaviorSanitizer
# and under ThreadSanitizer; and under ThreadSanitizer the Linux tests that drive our
# threads through the real services (label tsan-linux; only those are built).
sanitizers: deps
	@cmake -S . -B $(BUILD_DIR)-asan -DCMAKE_BUILD_TYPE=Debug -DMURMURLY_CORE_ONLY=ON -DMURMURLY_SANITIZE=address >/dev/null
	@cmake --build $(BUILD_DIR)-asan -j$(JOBS)
	@cmake -S . -B $(BUILD_DIR)-tsan -DCMAKE_BUILD_TYPE=Debug -DMURMURLY_CORE_ONLY=ON -DMURMURLY_SANITIZE=thread >/dev/null
	@cmake --build $(BUILD_DIR)-tsan -j$(JOBS)
	@cmake -S . -B $(BUILD_DIR)-tsan-linux -DCMAKE_BUILD_TYPE=Debug -DMURMURLY_SANITIZE=thread >/dev/null
	@cmake --build $(BUILD_DIR)-tsan-linux -j$(JOBS) --target tsan_linux_tests

# Both passes run, whether the first fails or not; either failing fails the whole.
test:
	@status=0; $(MAKE) --no-print-directory test-here || status=1; \
	if [ "$(DEBIAN13)" = 1 ]; then $(MAKE) --no-print-directory test-debian13 || status=1; fi; \
	exit $$status

# The suite on this system.
test-here: build sanitizers
	@scripts/install-deps --applications
	@scripts/test-session -- scripts/run-tests $(BUILD_DIR)

# The suite on Debian 13, in a root kept between runs (made the first time: about two minutes).
# The suite runs with loopback only there: the model its engine tests use is fetched first.
test-debian13:
	@scripts/debian13-root --network -- make test-model DEBIAN13=0 BUILD_DIR=build-debian13 JOBS=$(JOBS)
	@scripts/debian13-root -- make test-here DEBIAN13=0 BUILD_DIR=build-debian13 JOBS=$(JOBS)

# whisper-tiny into the build's model cache, where the engine's tests read it.
test-model: program
	@HF_HUB_CACHE=$(BUILD_DIR)/model-cache $(BUILD_DIR)/bin/murmurly model download openai/whisper-tiny

run: program
	@exec $(BUILD_DIR)/bin/murmurly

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
	@rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan $(BUILD_DIR)-tsan-linux
