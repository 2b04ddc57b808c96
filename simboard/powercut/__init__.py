"""Power cuts on the simulated board: the states a cut can leave after any moment of a run,
from the storage journal, each judged by its own reading of the board's formats."""

from .explore import DEFAULT_RATE, Exploration, Limits, explore
from .storage import SECTOR, Start

__all__ = ["DEFAULT_RATE", "Exploration", "Limits", "SECTOR", "Start", "explore"]
