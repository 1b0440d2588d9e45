"""Offline stand-in for the Nimbra companion runtime."""

__version__ = "0.6.0"
