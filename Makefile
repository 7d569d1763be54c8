# Set-up and everyday commands. Each target installs what is missing first.
BUILD      ?= build
BENCHBUILD ?= build-bench
JOBS       ?= $(shell nproc)
HOME_DIR   ?= $(CURDIR)/var
CMAKE_FLAGS ?=
# ccache (used when installed): paths relative to the checkout and the build
# folder left out of the hash, so a fresh clone reuses what another compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps build run demo test bench clean fuzz

all: build

deps:
	@scripts/install-deps

# A new build folder uses Ninja when it is installed; an existing one keeps
# the generator it was made with.
build: deps
	@gen=""; if [ ! -f $(BUILD)/CMakeCache.txt ] && command -v ninja >/dev/null; then gen="-G Ninja"; fi; \
	  echo "cmake -S . -B $(BUILD) $$gen $(CMAKE_FLAGS)"; cmake -S . -B $(BUILD) $$gen $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	mkdir -p $(HOME_DIR)
	$(BUILD)/itarnvale --home $(HOME_DIR)

# Three simulated terminals and the server on ./var-demo, until Ctrl-C.
demo: build
	scripts/demo --build $(BUILD) --home $(CURDIR)/var-demo

test: build
	ITARNVALE_LOOPBACK_ONLY=1 ctest --test-dir $(BUILD) --output-on-failure --timeout 600 -j $(JOBS)

bench: deps
	cmake -S . -B $(BENCHBUILD) -DCMAKE_BUILD_TYPE=Release -DITARNVALE_SANITIZE=OFF -DITARNVALE_TESTS=OFF -DITARNVALE_BENCH=ON -DITARNVALE_REALTIME=ON
	cmake --build $(BENCHBUILD) -j $(JOBS)
	@for b in $(BENCHBUILD)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf $(BUILD) $(BENCHBUILD)

# Fuzzes every target of fuzz/FuzzTargets.cmake (clang, libFuzzer, ASan,
# UBSan) for FUZZ_SECONDS per target, one after the other; FUZZ_TARGETS
# picks some of them (fuzz/run-fuzzers --list names them all).
FUZZ_SECONDS ?= 600
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) fuzz/run-fuzzers
