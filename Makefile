# GrayRamp: one driver for building, running and testing the image.
#
#   make              build the images for every architecture: GrayRamp,
#                     GopProbe, GopExerciser and the fault drivers in fixtures/
#   make ARCH=ia32    build one
#   make test         host tests, image checks and the firmware tests
#   make help         every target and option (tools/make-help.txt)
#
# Everything a target needs is installed on first use (tools/ensure-packages).

# Each architecture's compiler target, lld-link machine and flags: the
# architecture list itself. Every other fact about an architecture is in
# harness/arches.py.
# General-purpose registers only, since the firmware may leave the FPU
# off: -mgeneral-regs-only where clang takes it; on ARM -mfpu=none (without
# it clang vectorises into NEON; -mfloat-abi=soft is refused for this
# target), and -mno-movt so that the base relocations are all HIGHLOW,
# which U-Boot applies (it cannot apply THUMB_MOV32). -mno-stack-arg-probe
# on the Windows targets: a frame of over a page would call __chkstk, which
# the images do not link (the stick runner's main holds its run's records).
TOOLCHAIN_ia32 := i686-unknown-windows x86 -mgeneral-regs-only -mno-stack-arg-probe
TOOLCHAIN_x64 := x86_64-unknown-windows x64 -mgeneral-regs-only -mno-stack-arg-probe -mno-red-zone
TOOLCHAIN_aa64 := aarch64-unknown-windows arm64 -mgeneral-regs-only -mno-stack-arg-probe
TOOLCHAIN_arm := thumbv7-unknown-windows-msvc arm -mfpu=none -mno-movt -mno-stack-arg-probe
# RISC-V: lld-link has no RISC-V machine, so ld.lld links a position-
# independent ELF that tools/elf-to-pe.py makes PE32+ ("elf" in place of
# lld-link's machine); no F or D in -march, no linker relaxation.
TOOLCHAIN_riscv64 := riscv64-unknown-elf elf -march=rv64imac -mabi=lp64 -mcmodel=medany -mno-relax -fpie
ARCHES := $(sort $(patsubst TOOLCHAIN_%,%,$(filter TOOLCHAIN_%,$(.VARIABLES))))
# Given ARCH (command line or environment), `make` and `make bench` take
# that architecture only; so note whether it was given before defaulting it.
ARCH_GIVEN := $(filter-out undefined,$(origin ARCH))
ARCH ?= ia32
BUILD ?= build
TEST_ARCHES ?= $(ARCHES)
BENCH_ARCHES ?= $(if $(ARCH_GIVEN),$(ARCH),$(TEST_ARCHES))
BUILD_ARCHES := $(if $(ARCH_GIVEN),$(ARCH),$(ARCHES))
VIEW ?= none
GOP ?= vga
BOOT ?=
ARGS ?=

# Architecture checks, made while make reads this file, so that a wrong
# value stops it before anything is installed or built. Each is made only
# when a goal uses the option, so that `make clean` never trips on a stale
# one. The values of the run options (GOP, BOOT, VIEW, ...) are checked by
# ./grayramp, also before it installs or builds anything.
GOALS := all test run check matrix image report lava bench sign clean help
COMMA := ,
SPACE := $(subst ,, )
# Paths may hold spaces, and make's word lists cannot: a comma-separated
# list of paths (DRIVER, EXPECT) becomes words with each space held as
# SPACE_MARK (one after a comma is dropped), unmarked where the shell gets
# it. A path may hold spaces but not commas.
SPACE_MARK := <space>
comma_list = $(patsubst $(SPACE_MARK)%,%,$(subst $(COMMA), ,$(subst $(SPACE),$(SPACE_MARK),$(1))))
unmarked = $(subst $(SPACE_MARK),$(SPACE),$(1))
# A driver's name on the stick, whose paths hold no spaces (tools/make-disk-image).
stick_name = $(subst $(SPACE_MARK),_,$(notdir $(1)))
GOALS_GIVEN := $(or $(MAKECMDGOALS),all)
uses = $(filter $(1),$(GOALS_GIVEN))

# Every variable make's command line may set: the options make help lists
# (tools/make-help.txt is their one list) and make's own. Any other is a
# misspelling, refused rather than ignored; the environment is not looked at.
OPTIONS := $(sort $(shell sed -n 's/^  \([A-Z_][A-Z0-9_]*\)=.*/\1/p' tools/make-help.txt))
MAKE_OWN := MAKEFLAGS MFLAGS GNUMAKEFLAGS MAKEFILES MAKEOVERRIDES MAKELEVEL MAKESHELL SHELL .SHELLFLAGS VPATH
# Names people reach for first, and the option each one means; an option
# in lower case means the option.
OPTION_MEANT_DEVICES := DEVICE
OPTION_MEANT_RESOLUTION := RES
OPTION_MEANT_ARCHES := ARCH
OPTION_MEANT_IMAGE := IMG
UNKNOWN_VARIABLES := $(sort $(filter-out $(OPTIONS) $(MAKE_OWN),$(foreach v,$(.VARIABLES),$(if $(filter command line,$(origin $(v))),$(v)))))
ifneq ($(UNKNOWN_VARIABLES),)
upper = $(shell printf '%s' '$(subst ','\'',$(1))' | tr a-z A-Z)
option_meant = $(or $(OPTION_MEANT_$(1)),$(OPTION_MEANT_$(call upper,$(1))),$(filter $(call upper,$(1)),$(OPTIONS)))
said_variables = $(subst $(COMMA)@,,$(foreach v,$(UNKNOWN_VARIABLES),$(v)$(if $(call option_meant,$(v)), (use $(call option_meant,$(v))))$(COMMA))@)
$(error $(said_variables) $(if $(word 2,$(UNKNOWN_VARIABLES)),are not variables,is not a variable) here (valid: $(OPTIONS)))
endif

# Names people reach for first, and the architecture each one means here.
ARCH_MEANT_IA32 := ia32
ARCH_MEANT_i386 := ia32
ARCH_MEANT_i686 := ia32
ARCH_MEANT_X64 := x64
ARCH_MEANT_x86_64 := x64
ARCH_MEANT_amd64 := x64
ARCH_MEANT_AA64 := aa64
ARCH_MEANT_arm64 := aa64
ARCH_MEANT_aarch64 := aa64
ARCH_MEANT_ARM64 := aa64
ARCH_MEANT_AARCH64 := aa64
ARCH_MEANT_X86_64 := x64
ARCH_MEANT_AMD64 := x64
ARCH_MEANT_x86 := ia32
ARCH_MEANT_I386 := ia32
ARCH_MEANT_ARM := arm
ARCH_MEANT_arm32 := arm
ARCH_MEANT_armhf := arm
ARCH_MEANT_armv7 := arm
ARCH_MEANT_riscv := riscv64
ARCH_MEANT_rv64 := riscv64
ARCH_MEANT_RISCV64 := riscv64
# $(call arch_error,WHAT,WORD,PREFIX): stops, as WHAT (naming WORD) is no
# architecture, with the one meant if WORD is a known mistake.
arch_error = $(error $(1) is not an architecture here$(if $(ARCH_MEANT_$(2)),: use $(3)$(ARCH_MEANT_$(2))) (valid: $(ARCHES)))
# $(call check_list,NAME): every word of the list in NAME is an architecture.
check_list = $(foreach a,$(filter-out $(ARCHES),$($(1))),$(call arch_error,$(a) in $(1),$(a),))

# Every target is a file under BUILD, and make's targets cannot hold spaces.
ifneq ($(findstring $(SPACE),$(BUILD)),)
$(error BUILD="$(BUILD)" holds a space, which make's targets cannot: give a build directory without one)
endif

ifneq ($(call uses,lava),)
ifeq ($(ARCH_GIVEN),)
$(error make lava runs one architecture's stick: give ARCH=x64 or ARCH=aa64)
endif
endif
ifneq ($(ARCH_GIVEN),)
ifneq ($(call uses,all image sign run check bench lava),)
ifneq ($(words $(ARCH)),1)
$(error ARCH="$(ARCH)" is not one architecture (valid: $(ARCHES)))
endif
ARCH_FROM := $(if $(filter environment%,$(origin ARCH)), (from the environment))
$(if $(filter-out $(ARCHES),$(ARCH)),$(call arch_error,ARCH=$(ARCH)$(ARCH_FROM),$(ARCH),ARCH=))
endif
endif

ifneq ($(call uses,test),)
$(call check_list,TEST_ARCHES)
endif

ifneq ($(call uses,bench),)
ifeq ($(strip $(BENCH_ARCHES)),)
$(error BENCH_ARCHES is empty (valid: $(ARCHES)))
endif
$(call check_list,BENCH_ARCHES)
endif

# Options of make check that make run does not take, and SIGNED's one
# value: said at once, not ignored.
ifneq ($(call uses,run),)
$(foreach v,FIRMWARE VARS DRIVER RES DEVICE FILL_MS SMM MODES INSTANCES,$(if $(filter command% environment%,$(origin $(v))),$(if $($(v)),\
	$(error make run takes no $(v)$(if $(filter environment%,$(origin $(v))), (from the environment)): make check does))))
endif
ifneq ($(filter-out 1,$(STRICT)),)
$(error STRICT=$(STRICT) is unknown: STRICT=1 applies no list of known faults; leave it out to apply them)
endif
ifneq ($(call uses,image lava),)
$(foreach d,$(call comma_list,$(DRIVER)),$(if $(filter %.efi %.EFI,$(d)),,$(error DRIVER=$(DRIVER): $(call unmarked,$(d)) is no .efi file: the runner loads each \GrayRamp\drivers\*.efi on the stick)))
ifneq ($(filter-out 1,$(SIGNED)),)
$(error SIGNED=$(SIGNED) is unknown: SIGNED=1 signs the stick's images; leave it out for an unsigned stick)
endif
endif

ifneq ($(call uses,run check),)
# `make run ARGS=a b` hands make a goal `b`: stop before anything runs.
# Paths such as build/x64/GrayRamp.efi are file targets and pass.
UNKNOWN_GOALS := $(strip $(foreach g,$(filter-out $(GOALS) packages-%,$(MAKECMDGOALS)),$(if $(findstring /,$(g)),,$(g))))
ifneq ($(UNKNOWN_GOALS),)
ifneq ($(strip $(ARGS)),)
$(error no target '$(firstword $(UNKNOWN_GOALS))': to pass several arguments, quote them: ARGS="$(strip $(ARGS)) $(UNKNOWN_GOALS)")
else
$(error no target '$(firstword $(UNKNOWN_GOALS))': to pass it to GrayRamp, use ARGS="$(UNKNOWN_GOALS)")
endif
endif
endif

CXX_EFI := clang++
CC_EFI := clang
LINK_EFI := lld-link
target_of = $(word 1,$(TOOLCHAIN_$(1)))
machine_of = $(word 2,$(TOOLCHAIN_$(1)))
flags_of = $(wordlist 3,$(words $(TOOLCHAIN_$(1))),$(TOOLCHAIN_$(1)))

# Freestanding: no C library, no exceptions, no RTTI, no static
# constructors, no stack protector; general-purpose registers only, as
# each TOOLCHAIN line says.
COMMON_FLAGS = --target=$(call target_of,$(1)) -ffreestanding -fno-stack-protector \
	-Os -ffunction-sections -fdata-sections \
	-Wall -Wextra -Werror -I. -I$(BUILD)/gen $(call flags_of,$(1))
CXXFLAGS_EFI = $(call COMMON_FLAGS,$(1)) -std=c++20 -fno-exceptions -fno-rtti \
	-fno-threadsafe-statics -fno-asynchronous-unwind-tables
CFLAGS_EFI = $(call COMMON_FLAGS,$(1)) -std=c11

# No debug directory and a zero timestamp, so that rebuilds are identical.
LINK_COMMON = /nodefaultlib /machine:$(call machine_of,$(1)) /dynamicbase /nxcompat /tsaware:no \
	/opt:ref /opt:icf /debug:none /timestamp:0 /filealign:512
LDFLAGS_EFI = /subsystem:efi_application /entry:EfiMain $(call LINK_COMMON,$(1))
# The fault drivers stay resident once their entry returns.
LDFLAGS_DRIVER = /subsystem:efi_boot_service_driver /entry:FaultDriverEntry \
	$(call LINK_COMMON,$(1))
# Where lld-link writes another machine type than the firmware takes (ARM:
# ARMNT, 0x01C4), the header gets harness/arches.py's (UEFI's 0x01C2).
SET_MACHINE := arm
# The ELF route: each segment on pages of its own, as PE sections are; the
# entry point and subsystem are lld-link's flags' (/entry:, /subsystem:).
LINK_ELF := ld.lld
LDFLAGS_ELF := -pie --no-dynamic-linker -z separate-loadable-segments --gc-sections
flag = $(patsubst /$(1):%,%,$(filter /$(1):%,$(2)))
# $(call link,ARCH,LDFLAGS): links $@ from the objects among $^ (the ELF
# beside it, on the ELF route); $(call link_tools,ARCH): what else it runs.
link = $(if $(filter elf,$(call machine_of,$(1))),$(call link_elf,$(1),$(call $(2),$(1))),$(call link_pe,$(1),$(2)))
link_pe = $(LINK_EFI) $(call $(2),$(1)) /out:$@ $(filter %.obj,$^)$(if $(filter $(1),$(SET_MACHINE)), && \
	tools/set-pe-machine.py $@ $(1))
link_elf = $(LINK_ELF) $(LDFLAGS_ELF) -e $(call flag,entry,$(2)) -o $(@:.efi=.elf) $(filter %.obj,$^) && \
	tools/elf-to-pe.py $(@:.efi=.elf) $@ $(1) $(call flag,subsystem,$(2))
link_tools = $(if $(filter elf,$(call machine_of,$(1))),tools/elf-to-pe.py harness/arches.py,$(if \
	$(filter $(1),$(SET_MACHINE)),tools/set-pe-machine.py harness/arches.py))
# Every object and image depends on this file too: a change of flags, of
# sources or of their link order rebuilds what it changes.
RECIPE := Makefile

CXX_SOURCES := application/GrayRamp.cpp startup/EntryPoint.cpp \
	startup/Arguments.cpp startup/Print.cpp
C_SOURCES := startup/CallMain.c startup/CompilerSupport.c
# The runner's header of the verdict's checks is made from verdict/checks.toml.
CHECK_TABLE := $(BUILD)/gen/verdict/CheckTable.h
HEADERS := $(wildcard uefi/*.h uefi/Protocol/*.h startup/*.h gop/*.h application/*.h exerciser/*.h probe/*.h \
	runner/*.h tests/fixtures/*.h) $(CHECK_TABLE)
# gop/: what the images but GrayRamp's own share (GrayRamp takes none of it).
GOP_SOURCES := gop/GraphicsOutput.cpp gop/Pool.cpp

# GopProbe: reports the firmware's Graphics Output, with the same start-up.
PROBE_SOURCES := probe/GopProbe.cpp probe/Display.cpp probe/Driver.cpp $(GOP_SOURCES) startup/EntryPoint.cpp startup/Arguments.cpp \
	startup/Print.cpp startup/CallMain.c startup/CompilerSupport.c
# GopExerciser: puts the firmware's Graphics Output through its paces, one
# stage per start, with the same start-up: every source in exerciser/ (the
# host tests take the same), so that a new stage's file needs no line here.
EXERCISER_SOURCES := $(sort $(wildcard exerciser/*.cpp)) gop/PixelFormat.cpp $(GOP_SOURCES) \
	startup/EntryPoint.cpp startup/Arguments.cpp startup/Print.cpp startup/CallMain.c \
	startup/CompilerSupport.c
# StickRunner: a stick's boot file, which runs the others from the stick and
# leaves a report there, with the same start-up. runner/StickPaths.cpp alone
# is told the architecture's name, which is also its directory on the stick.
RUNNER_SOURCES := runner/StickRunner.cpp $(GOP_SOURCES) gop/Clock.cpp gop/PixelFormat.cpp runner/Text.cpp runner/StickPaths.cpp \
	runner/Say.cpp runner/SerialConsoles.cpp runner/Capture.cpp runner/Volume.cpp runner/FirmwareBuild.cpp \
	runner/Drivers.cpp runner/Children.cpp runner/FillWatch.cpp runner/Probe.cpp \
	runner/ExerciserStages.cpp runner/Verdict.cpp runner/KnownFaults.cpp runner/Report.cpp runner/LabLines.cpp \
	startup/EntryPoint.cpp startup/Arguments.cpp startup/Print.cpp startup/CallMain.c \
	startup/CompilerSupport.c
# Fault-injection drivers for the firmware checks: tests/fixtures/<fault>.cpp
# each, with the shared patching code. The first five break GrayRamp's own
# fills; the rest break the Graphics Output elsewhere and leave those alone.
FAULTS := PartialFill LostChannel NoDraw WrongLevel SlowFill \
	StrideWrong FormatWrong BaseWrong SizeTooSmall DeltaIgnored SourceOffsetIgnored \
	ReadbackWrong DestinationOffsetIgnored OverlapWrong FillMisplaced InvalidAccepted \
	SetModeNoClear SetModeStale ShadowCopy Asserts
FAULT_SOURCES := tests/fixtures/GopFault.cpp startup/CompilerSupport.c

ENSURE := tools/ensure-packages
# ./grayramp is Python, and installs what each run needs by itself.
GRAYRAMP := ./grayramp
BUILD_PACKAGES := clang lld make python3
IMAGE_PACKAGES := mtools fdisk
SIGN_PACKAGES := openssl sbsigntool
TEST_PACKAGES := cmake g++ googletest libgtest-dev python3 python3-yaml binutils $(IMAGE_PACKAGES) $(SIGN_PACKAGES)
# What the stick holds for each architecture: the runner as its boot file,
# and in \GrayRamp\ARCH\ the images it starts; DRIVER's drivers go to
# \GrayRamp\drivers\, which the runner loads first.
STICK_IMAGES := GrayRamp GopProbe GopExerciser
STICK_ALL := StickRunner $(STICK_IMAGES)
STICK_DRIVERS := $(call comma_list,$(DRIVER))
# $(call make_stick,STICK,ARCHES,SUFFIX,DRIVERS[,MODES]): a stick of
# $(BUILD)/ARCH/StickRunner$(SUFFIX).efi and the STICK_IMAGES of each of
# ARCHES, and of DRIVERS (comma_list's words), and MODES in \GrayRamp\modes.txt (the modes
# stage's arguments, one line), and the lists of known faults (the shipped
# one and EXPECT's, none with STRICT=1) in \GrayRamp\known.txt for the
# runner to apply; the boot file named as the table says, asked as
# the recipe runs so that `make -n` needs no python3; set -e stops at a
# table that gives none, and at a list that does not parse.
make_stick = set -e; known=$$(mktemp); trap 'rm -f "$$known"' EXIT; trap 'exit 130' INT TERM HUP; \
	python3 -m harness.stick_list --out "$$known" $(if $(STRICT),--strict) \
		$(foreach f,$(call comma_list,$(EXPECT)),$(call quote,$(call unmarked,$(f)))); \
	set -- "GrayRamp/known.txt=$$known"; for a in $(2); do name=$$(python3 -m harness.arches $$a boot_file); \
	set -- "$$@" "EFI/BOOT/$$name=$(BUILD)/$$a/StickRunner$(3).efi"; \
	for i in $(STICK_IMAGES); do set -- "$$@" "GrayRamp/$$a/$$i.efi=$(BUILD)/$$a/$$i$(3).efi"; done; done; \
	$(foreach d,$(4),set -- "$$@" $(call quote,GrayRamp/drivers/$(call stick_name,$(d))=$(call unmarked,$(d)));) \
	$(if $(5),modes=$$(python3 -m harness.exerciser modes $(call quote,$(5))); set -- "$$@" "GrayRamp/modes.txt=-";) \
	$(if $(5),echo "$$modes" |) tools/make-disk-image $(call quote,$(1)) "$$@"
quoted_list = $(foreach w,$(1),$(call quote,$(w)))
# Half again as many tests as CPUs: a firmware test leaves its CPU idle for
# part of its time (a stick made, a report read, the harness's turn), and
# one test a CPU kept two CPUs only 87% busy.
JOBS ?= $(shell echo $$(( ($$(nproc) * 3 + 1) / 2 )))

# Everything `make` builds for architecture $(1).
ARCH_OUTPUTS = $(BUILD)/$(1)/GrayRamp.efi $(BUILD)/$(1)/GopProbe.efi $(BUILD)/$(1)/GopExerciser.efi \
	$(BUILD)/$(1)/StickRunner.efi \
	$(patsubst %,$(BUILD)/$(1)/fixtures/%.efi,$(FAULTS))

.PHONY: $(GOALS) packages-build packages-test packages-python
# A recipe that fails leaves no target behind that a later make would take as built.
.DELETE_ON_ERROR:
all: $(foreach a,$(BUILD_ARCHES),$(call ARCH_OUTPUTS,$(a)))

# The runner's header of the verdict's checks.
$(CHECK_TABLE): verdict/checks.toml tools/check-table-header.py harness/check_table.py | packages-python
	tools/check-table-header.py $@

# The targets and options. docs/reference/options.md's tables must agree with this file
# (tests/tools/test_make.py checks them).
help:
	@cat tools/make-help.txt

packages-build:
	@$(ENSURE) $(BUILD_PACKAGES)

packages-python:
	@$(ENSURE) python3

packages-test: packages-build packages-python
	@# QEMU and the firmware builds of each architecture; set -e stops at a table that gives none.
	@set -e; packages=; for a in $(TEST_ARCHES); do \
		packages="$$packages $$(python3 -m harness.arches $$a all-packages)"; done; \
		$(ENSURE) $(TEST_PACKAGES) $$packages

# A USB stick: GPT, one EFI System Partition holding each architecture's
# runner as its \EFI\BOOT\ boot file, and GrayRamp, GopProbe and
# GopExerciser in \GrayRamp\ARCH\ for the runner (and the Shell) to start.
#   make image                                  build/GrayRamp.img, every architecture
#   make image ARCH=x64                         build/x64/GrayRamp.img, that one only
#   make image DRIVER=a.efi,b.efi               with drivers for the runner to load first
#   make image MODES=640x480,800x600            the exerciser sets these modes (not one other)
#   make image EXPECT=a.toml,b.toml             the runner applies these lists too (STRICT=1: none)
#   make image SIGNED=1 [KEY= CERT=] [ARCH=]    build/[ARCH/]GrayRamp.signed.img
#   make image IMG=stick.img                    written there instead
# It always writes the stick afresh, as DRIVER or MODES may have changed.
STICK_ARCHES := $(if $(ARCH_GIVEN),$(ARCH),$(ARCHES))
STICK := $(or $(IMG),$(BUILD)/$(if $(ARCH_GIVEN),$(ARCH)/)GrayRamp.img)
stick_inputs = $(foreach a,$(1),$(foreach i,$(STICK_ALL),$(BUILD)/$(a)/$(i).efi))
STICK_TOOLS := tools/make-disk-image harness/arches.py harness/stick_list.py
image: $(if $(filter 1,$(SIGNED)),signed-image,unsigned-image)
unsigned-image: $(call stick_inputs,$(STICK_ARCHES)) $(STICK_TOOLS) | packages-python
	@$(ENSURE) $(IMAGE_PACKAGES)
	@$(call make_stick,$(STICK),$(STICK_ARCHES),,$(STICK_DRIVERS),$(MODES))

# A Secure Boot signed copy, for firmware with CERT (or its CA) in db.
# A protected key's passphrase: GRAYRAMP_KEY_PASSPHRASE or a prompt.
#   make sign KEY=db.key CERT=db.pem [ARCH=x64]
# KEY and CERT are not files make can track, so these always sign afresh.
SIGNED_EFI := $(BUILD)/$(ARCH)/GrayRamp.signed.efi
sign: $(BUILD)/$(ARCH)/GrayRamp.efi
	@rm -f $(SIGNED_EFI)
	@test -n $(call quote,$(KEY)) && test -n $(call quote,$(CERT)) || \
		{ echo "usage: make sign KEY=KEY.pem CERT=CERT.pem [ARCH=$(ARCH)]" >&2; exit 2; }
	@$(ENSURE) $(SIGN_PACKAGES)
	tools/sign $(call quote,$(KEY)) $(call quote,$(CERT)) $< $(SIGNED_EFI)

# Without KEY and CERT: Debian's published test key (package ovmf), which
# only test machines with that key enrolled accept (harness/arches.py).
# Asked of the table as the recipe runs, once python3 is there (or stop
# saying none came); the passphrase goes through the environment, never on
# a command line.
test_key = $(or $(shell python3 -m harness.arches test-key $(1)),$(error python3 -m harness.arches test-key $(1) gave nothing))
ifeq ($(KEY)$(CERT),)
signed-image: export GRAYRAMP_KEY_PASSPHRASE = $(call test_key,passphrase)
endif
SIGNED_STICK := $(if $(IMG),$(IMG),$(STICK:.img=.signed.img))
# Every image on the stick signed: each architecture's beside its own, and
# DRIVER's drivers under $(BUILD)/signed-drivers/ by their names on the stick.
SIGNED_DRIVERS_DIR := $(BUILD)/signed-drivers
SIGNED_DRIVERS := $(foreach d,$(STICK_DRIVERS),$(SIGNED_DRIVERS_DIR)/$(call stick_name,$(d)))
SIGNED_EFIS := $(foreach a,$(STICK_ARCHES),$(foreach i,$(STICK_ALL),$(BUILD)/$(a)/$(i).signed.efi)) \
	$(SIGNED_DRIVERS)
# A protected KEY's passphrase, asked once for all the images rather than by
# each tools/sign, and kept in the environment. Asked and read in a
# subshell, where Ctrl-C has its default action: once the prompt shows, a
# Ctrl-C ends the read whenever it comes. The recipe's own shell traps INT,
# and one that came between its prompt and its read went unseen: it waited.
ask_passphrase = if [ -z "$${GRAYRAMP_KEY_PASSPHRASE+set}" ] && [ -t 0 ] && [ -r $(1) ] && \
	! openssl pkey -in $(1) -passin pass: -noout 2>/dev/null; then asking=1; stty -echo; \
	GRAYRAMP_KEY_PASSPHRASE=$$(printf 'Enter pass phrase for %s: ' $(1) >&2; IFS= read -r line && \
	printf '%s' "$$line") || exit; stty echo; asking=; echo >&2; export GRAYRAMP_KEY_PASSPHRASE; fi;
# $(call signed_stick,KEY,CERT): signs every image of STICK_ARCHES and each
# driver, and puts them on SIGNED_STICK; after a failure or an interrupt
# none of the signed copies is left.
signed_stick = finished= asking=; trap '[ -z "$$asking" ] || stty echo; [ -n "$$finished" ] || rm -f $(call quoted_list,$(SIGNED_EFIS))' EXIT; \
	trap 'exit 130' INT TERM HUP; $(if $(KEY),$(call ask_passphrase,$(1))) \
	for a in $(STICK_ARCHES); do for i in $(STICK_ALL); do \
	tools/sign $(1) $(2) $(BUILD)/$$a/$$i.efi $(BUILD)/$$a/$$i.signed.efi || exit; done; done; \
	$(if $(STICK_DRIVERS),mkdir -p $(SIGNED_DRIVERS_DIR) || exit;) \
	$(foreach d,$(STICK_DRIVERS),tools/sign $(1) $(2) $(call quote,$(call unmarked,$(d))) $(call quote,$(SIGNED_DRIVERS_DIR)/$(call stick_name,$(d))) || exit;) \
	$(call make_stick,$(SIGNED_STICK),$(STICK_ARCHES),.signed,$(SIGNED_DRIVERS),$(MODES)); finished=1
signed-image: $(call stick_inputs,$(STICK_ARCHES)) tools/sign $(STICK_TOOLS) | packages-python
	@rm -f $(call quoted_list,$(SIGNED_EFIS)) $(call quote,$(SIGNED_STICK))
	@case '$(if $(KEY),key)$(if $(CERT),cert)' in key|cert) \
		echo "usage: make image SIGNED=1 [KEY=KEY.pem CERT=CERT.pem] [ARCH=x64]: give KEY and CERT, or neither" >&2; \
		exit 2;; esac
	@$(ENSURE) $(SIGN_PACKAGES) $(IMAGE_PACKAGES) $(if $(KEY),,ovmf)
ifeq ($(KEY)$(CERT),)
	@echo "no KEY and CERT given: signing with Debian's snakeoil test key $(call test_key,key)"
	@$(call signed_stick,$(call test_key,key),$(call test_key,cert))
else
	@$(call signed_stick,$(call quote,$(KEY)),$(call quote,$(CERT)))
endif

# A make value as one shell word.
quote = '$(subst ','\'',$(1))'
# $(call option,FLAG,VALUE): --FLAG 'VALUE' if VALUE is set.
option = $(if $(2),--$(1) $(call quote,$(2)))

# make run, check, matrix and bench are ./grayramp's commands: it checks
# the values, installs what the run needs, has make build the images and
# runs. Its exit status is the verdict (0 pass, 1 fail, 2 no verdict);
# make turns any failing status into its own 2.
RUN_OPTIONS = --arch $(ARCH) --build $(call quote,$(BUILD)) --view $(call quote,$(VIEW)) \
	--gop $(call quote,$(GOP)) --boot $(call quote,$(BOOT)) --args $(call quote,$(ARGS)) \
	$(call option,name,$(NAME))
FIRMWARE ?=
VARS ?=
DRIVER ?=
RES ?=
DEVICE ?=
FILL_MS ?=
SMM ?=
MODES ?=
INSTANCES ?=
NAME ?=
MATRIX_JOBS ?=
MATRIX_ONLY ?=

SECURE_BOOT_OPTIONS = $(if $(SECUREBOOT),--secureboot=$(call quote,$(SECUREBOOT))) \
	$(call option,key,$(KEY)) $(call option,cert,$(CERT))
# Lists of known faults (expectations/): EXPECT=a.toml,b.toml adds the
# user's, STRICT=1 applies none, RECORD=FILE writes a run's failures as one.
EXPECT ?=
STRICT ?=
RECORD ?=
EXPECT_OPTIONS = $(foreach f,$(call comma_list,$(EXPECT)),--expect $(call quote,$(call unmarked,$(f)))) $(if $(STRICT),--strict)
KNOWN_FAULT_OPTIONS = $(EXPECT_OPTIONS) $(call option,record,$(RECORD))

run: packages-python
	@$(GRAYRAMP) run $(RUN_OPTIONS) $(SECURE_BOOT_OPTIONS)

check: packages-python
	@$(GRAYRAMP) check $(RUN_OPTIONS) $(call option,firmware,$(FIRMWARE)) $(call option,vars,$(VARS)) \
		$(call option,driver,$(DRIVER)) $(call option,res,$(RES)) $(call option,device,$(DEVICE)) \
		$(call option,fill-ms,$(FILL_MS)) $(call option,smm,$(SMM)) $(call option,modes,$(MODES)) \
		$(call option,instances,$(INSTANCES)) $(SECURE_BOOT_OPTIONS) $(KNOWN_FAULT_OPTIONS)

# The matrix's page must also show whole in a real browser.
matrix: packages-python
	@status=0; $(GRAYRAMP) matrix --build $(call quote,$(BUILD)) $(call option,jobs,$(MATRIX_JOBS)) \
		$(call option,only,$(MATRIX_ONLY)) $(EXPECT_OPTIONS) || status=$$?; \
	[ $$status -eq 0 ] || [ $$status -eq 1 ] || exit $$status; \
	$(ENSURE) chromium && python3 tools/check-page.py $(BUILD)/matrix/index.html \
		--screenshot $(BUILD)/matrix/index.png || exit 1; \
	exit $$status

# The reports a stick brought back from a board: an image, a block device
# or a mounted path, read only.
report: packages-python
	@$(GRAYRAMP) report $(call quote,$(or $(IMG),$(BUILD)/GrayRamp.img)) --out $(call quote,$(BUILD)/report) \
		$(call option,fill-ms,$(FILL_MS)) \
		$(KNOWN_FAULT_OPTIONS)

# Size and speed figures (a benchmark, not a test).
bench: packages-python
	@$(GRAYRAMP) bench --build $(call quote,$(BUILD)) $(BENCH_ARCHES)

# Host tests, image checks and firmware tests, all through CTest. The
# stick tests make their sticks themselves (make image IMG=).
test: packages-test $(foreach a,$(TEST_ARCHES),$(call ARCH_OUTPUTS,$(a)))
	cmake -S . -B $(BUILD)/tests -DGRAYRAMP_BUILD=$(abspath $(BUILD)) \
		-DGRAYRAMP_FIRMWARE_ARCHES="$(subst $(SPACE),;,$(strip $(TEST_ARCHES)))"
	cmake --build $(BUILD)/tests -j $(JOBS)
	rm -rf $(BUILD)/tests/timings
	ctest --test-dir $(BUILD)/tests --output-on-failure -j $(JOBS) --output-junit ctest.xml

define ARCH_RULES
$(BUILD)/$(1)/obj/%.cpp.obj: %.cpp $(HEADERS) $(RECIPE) | packages-build
	@mkdir -p $$(dir $$@)
	$(CXX_EFI) $$(call CXXFLAGS_EFI,$(1)) $$(CXXFLAGS_ARCH_NAME) -c $$< -o $$@

$(BUILD)/$(1)/obj/%.c.obj: %.c $(RECIPE) | packages-build
	@mkdir -p $$(dir $$@)
	$(CC_EFI) $$(call CFLAGS_EFI,$(1)) -c $$< -o $$@

$(BUILD)/$(1)/GrayRamp.efi: $(patsubst %,$(BUILD)/$(1)/obj/%.obj,$(CXX_SOURCES) $(C_SOURCES)) $(call link_tools,$(1)) $(RECIPE)
	$$(call link,$(1),LDFLAGS_EFI)

$(BUILD)/$(1)/GopProbe.efi: $(patsubst %,$(BUILD)/$(1)/obj/%.obj,$(PROBE_SOURCES)) $(call link_tools,$(1)) $(RECIPE)
	$$(call link,$(1),LDFLAGS_EFI)

$(BUILD)/$(1)/GopExerciser.efi: $(patsubst %,$(BUILD)/$(1)/obj/%.obj,$(EXERCISER_SOURCES)) $(call link_tools,$(1)) $(RECIPE)
	$$(call link,$(1),LDFLAGS_EFI)

$(BUILD)/$(1)/obj/runner/StickPaths.cpp.obj: CXXFLAGS_ARCH_NAME = -DGRAYRAMP_ARCH='"$(1)"'
# The fault driver that writes to the firmware's debug output is told where
# that is (harness/arches.py's debug_port) by the shell that compiles it, so
# that make asks nothing while it reads this file or plans (make -n).
$(BUILD)/$(1)/obj/tests/fixtures/Asserts.cpp.obj: harness/arches.py
$(BUILD)/$(1)/obj/tests/fixtures/Asserts.cpp.obj: CXXFLAGS_ARCH_NAME = $$$$(python3 -m harness.arches $(1) \
	debug_port | sed 's/^io /-DGRAYRAMP_DEBUG_IO=/; s/^mmio /-DGRAYRAMP_DEBUG_MMIO=/')

$(BUILD)/$(1)/StickRunner.efi: $(patsubst %,$(BUILD)/$(1)/obj/%.obj,$(RUNNER_SOURCES)) $(call link_tools,$(1)) $(RECIPE)
	$$(call link,$(1),LDFLAGS_EFI)

$(patsubst %,$(BUILD)/$(1)/fixtures/%.efi,$(FAULTS)): $(BUILD)/$(1)/fixtures/%.efi: \
		$(BUILD)/$(1)/obj/tests/fixtures/%.cpp.obj \
		$(patsubst %,$(BUILD)/$(1)/obj/%.obj,$(FAULT_SOURCES)) $(call link_tools,$(1)) $(RECIPE)
	@mkdir -p $$(dir $$@)
	$$(call link,$(1),LDFLAGS_DRIVER)
endef
$(foreach a,$(ARCHES),$(eval $(call ARCH_RULES,$(a))))

# The stick as a LAVA job, run by lava-run with QEMU standing in for the
# board (lab/lava; not part of make test): lava-dispatcher in a Debian 12
# chroot made once in $(BUILD)/lava/chroot, the run in $(BUILD)/lava/ARCH/.
# Its exit status is ./grayramp report's on the job's log.
lava: packages-python
	@lab/lava $(call quote,$(ARCH)) $(call quote,$(BUILD)) $(call quote,$(DRIVER))

# Never through a live mount: a make lava still running (or one killed
# before it could undo its binds) has the host's /dev and /proc in there.
clean:
	@if grep -qF " $(abspath $(BUILD))/" /proc/self/mounts; then \
		echo "error: $(BUILD) has something mounted in it (a make lava running?): not removed; see grep $(abspath $(BUILD)) /proc/self/mounts" >&2; \
		exit 1; fi
	rm -rf $(BUILD)
