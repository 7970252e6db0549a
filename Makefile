# Entry points; see README.md.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
WIN_DIR := build/win
REL_DIR := build/release

.PHONY: all deps build run test test-linux test-win bench clean

all: build

deps:
	@scripts/install-deps.sh

# Release build of the programs.
build: deps
	cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(REL_DIR) -j $(JOBS)

run: build
	./$(REL_DIR)/parivo-text $(ARGS)

# The whole suite through CTest: the sanitized Linux build, then the
# Windows build under Wine.
test: test-linux test-win

test-linux: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPARIVO_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS) --timeout 600

# A fresh Wine prefix for every run, made before the tests start (the first
# start of a prefix takes seconds).
test-win: deps
	cmake -S . -B $(WIN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
	cmake --build $(WIN_DIR) -j $(JOBS)
	$(WIN_DIR)/wine-run.sh --init
	ctest --test-dir $(WIN_DIR) --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARIVO_BENCH=ON
	cmake --build $(REL_DIR) -j $(JOBS)
	@for b in $(REL_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build
