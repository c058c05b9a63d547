# The commands a newcomer types: `make run`, `make serve` and `make test`. Each sets up what it needs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
DESTDIR ?=

.PHONY: all bootstrap configure build test run serve install bench clean asan tsan quality

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: bootstrap $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	scripts/test-env ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The agent in the foreground, judging with the built-in rules document and Debian's Core Rule Set.
run: build
	QUARN_CRS_SETUP_FILE=/etc/modsecurity/crs/crs-setup.conf \
	QUARN_CRS_RULES_GLOB='/usr/share/modsecurity-crs/rules/*.conf' \
	$(BUILD)/cmd/quarn/quarn agent --mode local --listen 127.0.0.1:18089

# The management server on its embedded default: the private PostgreSQL cluster under .local/,
# migrated, and `quarn serve` on 127.0.0.1:9087 (scripts/serve lists its knobs). Ctrl-C stops both.
serve: build
	BUILD=$(BUILD) scripts/serve

# The executable, BPF objects, migrations, example configuration and systemd units under
# /usr/local (or $(DESTDIR)/usr/local); deploy/systemd/README.md says what comes next.
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)

# Side by side with nginx + ModSecurity on the same Core Rule Set (not part of make test).
quality: configure
	@scripts/bootstrap quality
	cmake --build $(BUILD) -j $(JOBS) --target quarn
	BUILD=$(BUILD) scripts/quality/run

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target bench

# The sanitizers' reports want debug info for their stack traces.
asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DQUARN_SANITIZE=address -DQUARN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo"

tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DQUARN_SANITIZE=thread -DQUARN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo"

clean:
	rm -rf $(BUILD)
