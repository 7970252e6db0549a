# Entry points; see README.md.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
WIN_DIR := build/win
REL_DIR := build/release
BENCH_DIR := build/bench

.PHONY: all deps build run test test-linux test-win check-long bench clean

all: build

deps:
	@scripts/install-deps.sh program

# The file-watcher helper the text program starts, built beside it.
HELPERS := $(if $(filter Linux,$(shell uname -s)),parivo-fsmonitor)
# The graphical program, built where GTK+ 2 is (not for Windows).
GUI := $(if $(filter Linux,$(shell uname -s)),parivo-gtk)

# Release build of the programs (with the helper): no test suite, and a
# newer compiler's warnings do not stop a user's build.
build: deps
	cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARIVO_TESTS=OFF \
	  -DPARIVO_BENCH=OFF -DPARIVO_WERROR=OFF
	cmake --build $(REL_DIR) -j $(JOBS) --target parivo-text parivo-program $(HELPERS) $(GUI)

# Without ARGS, a small example synchronization of two directories under
# build/example (scripts/example.sh); with ARGS, the program with them. The
# program's own exit status is reported, not turned into a make error.
run: build
ifeq ($(strip $(ARGS)),)
	@scripts/example.sh ./$(REL_DIR)/parivo-text
else
	@status=0; ./$(REL_DIR)/parivo-text $(ARGS) || status=$$?; \
	  if [ $$status -ne 0 ]; then echo "(parivo-text exited with status $$status)"; fi
endif

# The whole suite through CTest, warnings as errors: the sanitized Linux
# build, then the Windows build under Wine.
test: test-linux test-win

test-linux:
	@scripts/install-deps.sh test
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPARIVO_SANITIZE=ON \
	  -DPARIVO_TESTS=ON -DPARIVO_WERROR=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS) --timeout 600

# A fresh Wine prefix for every run, made before the tests start (the first
# start of a prefix takes seconds).
test-win:
	@scripts/install-deps.sh test
	cmake -S . -B $(WIN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DPARIVO_TESTS=ON -DPARIVO_WERROR=ON
	cmake --build $(WIN_DIR) -j $(JOBS)
	$(WIN_DIR)/wine-run.sh --init
	# A test whose process Wine failed to start (seen once under load: no
	# output at all) gets one more run; a test that fails twice fails.
	ctest --test-dir $(WIN_DIR) --output-on-failure -j $(JOBS) --timeout 600 \
	  --repeat until-pass:2

# The randomized end-to-end check with new seeds: the first comes from the
# clock (or FIRST_SEED) and is printed, so that a failure can be replayed;
# SEEDS seeds for each of its cases.
SEEDS ?= 50
check-long:
	@scripts/install-deps.sh test
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPARIVO_SANITIZE=ON \
	  -DPARIVO_TESTS=ON -DPARIVO_WERROR=ON
	cmake --build $(TEST_DIR) -j $(JOBS) --target e2e_randomized_test parivo-text
	@seed=$${FIRST_SEED:-$$(date +%s)}; echo "First seed: $$seed, $(SEEDS) seeds a case"; \
	  PARIVO_RANDOM_FIRST_SEED=$$seed PARIVO_RANDOM_SEEDS=$(SEEDS) \
	  ctest --test-dir $(TEST_DIR) -R '^Random/Randomized' --output-on-failure -j $(JOBS) \
	  --timeout 14400

bench:
	@scripts/install-deps.sh bench
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARIVO_TESTS=OFF \
	  -DPARIVO_BENCH=ON -DPARIVO_WERROR=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build
