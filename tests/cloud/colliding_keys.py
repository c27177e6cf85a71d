"""Keys that share one hash, made by running the interpreter's own hash
combinations backwards: ints of a chosen hash, and for any key `first`
whose hash is the same in every process, the int `b` that gives the pair
(first, b), or the frozenset {first, b}, a chosen hash. A reply can pile
such keys into one dict or set, and each key added is then compared with
every one before it."""
import sys

MASK = (1 << 64) - 1
MODULUS = (1 << 61) - 1  # ints hash to their value modulo this, sign kept
# xxHash's primes, as the tuple hash uses them
PRIME_1, PRIME_2, PRIME_5 = 11400714785074694791, 14029467366897019727, 2870177450012600261
# their inverses and the shuffle's multiplier's, modulo 2**64: worked out once,
# as a reply of 20,000 keys takes some 80,000 partners tried
PRIME_1_INVERSE, PRIME_2_INVERSE = pow(PRIME_1, -1, 1 << 64), pow(PRIME_2, -1, 1 << 64)
SHUFFLE_INVERSE = pow(3644798167, -1, 1 << 64)


def _signed(h):
    h &= MASK
    return h - (1 << 64) if h >> 63 else h


def _rotate_left(x, n):
    return ((x << n) | (x >> (64 - n))) & MASK


def int_of_hash(h):
    """An int whose hash is `h`, or None where no int has it (-1, and
    values of 2**61 - 1 or more in size)."""
    if h == -1 or not -MODULUS < h < MODULUS:
        return None
    return h


def tuple_partner(first, target):
    """An int b with hash((first, b)) == target, or None where no int has
    the hash that takes."""
    acc = (PRIME_5 + (hash(first) & MASK) * PRIME_2) & MASK
    acc = _rotate_left(acc, 31) * PRIME_1 & MASK
    # the last lane, backwards from the result
    end = (target & MASK) - (2 ^ (PRIME_5 ^ 3527539)) & MASK
    before = _rotate_left(end * PRIME_1_INVERSE & MASK, 33)
    lane = (before - acc) * PRIME_2_INVERSE & MASK
    return int_of_hash(_signed(lane))


def last_member(leading, target=0):
    """An int b with hash(leading + (b,)) == target, for a tuple `leading`
    whose hash is the same in every process, or None where no int has the
    hash that takes."""
    acc = PRIME_5
    for member in leading:
        acc = _rotate_left((acc + (hash(member) & MASK) * PRIME_2) & MASK, 31) * PRIME_1 & MASK
    end = (target & MASK) - ((len(leading) + 1) ^ (PRIME_5 ^ 3527539)) & MASK
    before = _rotate_left(end * PRIME_1_INVERSE & MASK, 33)
    lane = (before - acc) * PRIME_2_INVERSE & MASK
    return int_of_hash(_signed(lane))


def _shuffle(h):
    return ((h ^ 89869747) ^ (h << 16)) * 3644798167 & MASK


def _unshuffle(s):
    z = s * SHUFFLE_INVERSE & MASK ^ 89869747
    return (z ^ (z << 16) ^ (z << 32) ^ (z << 48)) & MASK


def frozenset_partner(first, mixed):
    """An int b such that frozenset({first, b}) hashes as every pair whose
    members' shuffled hashes combine to `mixed`, or None where no int has
    the hash that takes. Pairs made with one `mixed` share one hash."""
    lane = _signed(_unshuffle(_shuffle(hash(first) & MASK) ^ mixed))
    b = int_of_hash(lane)
    return None if b is None or b == first else b


def colliding_tuples(firsts, target=0):
    """(first, b) for each of `firsts` that has a partner: all of one hash."""
    pairs = [(first, tuple_partner(first, target)) for first in firsts]
    return [pair for pair in pairs if pair[1] is not None]


def colliding_frozensets(firsts, mixed=0x5EED):
    """frozenset({first, b}) for each of `firsts` that has a partner: all of
    one hash."""
    made = [frozenset({first, frozenset_partner(first, mixed)}) for first in firsts]
    return [pair for pair in made if None not in pair and len(pair) == 2]


def colliding_ints(count):
    """`count` distinct ints whose hashes are all 0."""
    return [k * MODULUS for k in range(1, count + 1)]


assert sys.hash_info.algorithm in ("siphash13", "siphash24", "fnv") and sys.hash_info.width == 64
