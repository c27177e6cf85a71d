"""The vesmira package."""

# The project's version, as pyproject.toml gives it.
__version__ = "0.1.0"
