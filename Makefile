# The two commands of the README. Each installs what is missing first.
BUILD_DIR ?= build/release
JOBS ?= $(shell nproc)

.PHONY: all setup configure build run test bench clean

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Builds the application (and the tool that shares a private desktop when
# there is no display), then starts it.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target pellimor desktop-host
	@bash scripts/run.sh $(BUILD_DIR)

# Release tests, then the sanitizer build's tests, then a short fuzz run.
test: setup
	@bash scripts/test.sh

bench: build
	@cmake --build $(BUILD_DIR) --target run-benchmarks

clean:
	rm -rf build
