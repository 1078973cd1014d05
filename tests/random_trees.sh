#!/bin/sh
# A long run of the random process trees (tests/random_tree_test.cpp), for
# people who work on tovik's signal handling; CI runs the short one.
#
#   tests/random_trees.sh [BUILD_DIR [TREES]]
#
# BUILD_DIR defaults to build, TREES to 300 (some ten minutes on two cores).
# The environment passes through: TOVIK_RANDOM_TREE_SEED replays a run. The
# seed is the first line of the output.
set -eu
build=${1:-build}
TOVIK_RANDOM_TREES=${2:-300}
export TOVIK_RANDOM_TREES
exec "$build/tests/random_tree_test" --gtest_filter='RandomTrees.*'
