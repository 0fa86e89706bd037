# The two commands a newcomer needs: `make demo` and `make test`.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: all deps build test demo bench package sanitize clean

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

demo: build
	./scripts/demo.sh $(BUILD)

bench: build
	./scripts/bench.sh $(BUILD)

# The whole test suite again under AddressSanitizer with UndefinedBehavior-
# Sanitizer, then under ThreadSanitizer, each in a build directory of its own.
# Left out: the script checks (packaging, install tree, manual pages, the
# namespaced end-to-end session), which test files and packages rather than
# memory or threads, and install or run the programs outside the build tree.
SANITIZE_EXCLUDE ?= scripts|e2e
SANITIZE_ENV = UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp

sanitize: deps
	cmake -S . -B $(BUILD)-asan -G Ninja -DQUORVEL_SANITIZE=address,undefined -DQUORVEL_BENCH=OFF
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && $(SANITIZE_ENV) ctest --output-on-failure -j $(JOBS) -LE '$(SANITIZE_EXCLUDE)' $(CTEST_ARGS)
	cmake -S . -B $(BUILD)-tsan -G Ninja -DQUORVEL_SANITIZE=thread -DQUORVEL_BENCH=OFF
	cmake --build $(BUILD)-tsan -j $(JOBS)
	cd $(BUILD)-tsan && $(SANITIZE_ENV) ctest --output-on-failure -j $(JOBS) -LE '$(SANITIZE_EXCLUDE)' $(CTEST_ARGS)

package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
