"""Stand-in for the grapheme-to-phoneme package that the local voice imports.

Importable only, as the app's voice check asks of the environment; the offline stand-in speaks
through espeak-ng.
"""

__version__ = "0.0.0+nimbra.standin"
