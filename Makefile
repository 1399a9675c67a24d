# Two entry points for a fresh Debian 12 machine:
#   make run    installs what is missing, builds, and starts the program
#   make test   installs what is missing, builds, and runs every test
# Every test runs inside network namespaces of its own (scripts/netns-run.sh).

JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20

.PHONY: all deps build build-asan build-tsan build-fuzz run bench-idle bench-page test test-unit test-asan test-tsan test-fuzz clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTLM_SANITIZE=ON -DTLM_HOST=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# ThreadSanitizer: the backend's tests only. Its test launcher turns address randomisation
# off for each test (the g++ 12 runtime cannot map its shadow memory under current kernels).
build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTLM_TSAN=ON -DTLM_HOST=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)

build-fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTLM_FUZZ=ON -DTLM_HOST=OFF \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link"
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

run: build
	scripts/run-program.sh $(BUILD)

# What the program costs while nobody touches it beside a minimal window making the same polls: CPU,
# wake-ups and memory of each and of its WebKit processes, in a network namespace under Xvfb.
bench-idle: build
	bench/idle.sh $(BUILD)

# How long one refresh of the main window takes in WebKitGTK with 300 peers, 500 transfers and
# 1,050 chats shown: the median over the window's own polls, in a network namespace under Xvfb.
bench-page: build
	node bench/page_refresh.mjs $(BUILD)

test-unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test-tsan: build-tsan
	TSAN_OPTIONS=second_deadlock_stack=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

test-fuzz: build-fuzz
	scripts/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

test: test-unit test-asan test-tsan test-fuzz

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
